#pragma once
// The figures of this C++ run time: heap trims stand in for memory collections, and the
// allocator's own accounting (plus the operator new/delete counts, when they are linked in)
// stands for the memory statistics.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace collectors {

struct TrimStats {
  uint64_t count = 0;
  std::chrono::nanoseconds total{0};
  // Shortest, lower quartile, median, upper quartile and longest of the recent pauses.
  std::array<std::chrono::nanoseconds, 5> quantiles{};
};

// Hands freed heap memory back to the system (heap::trim) and keeps the pause history of doing so.
// Thread-safe: the refresh trims while scrapes read the history.
class HeapTrimmer {
 public:
  static constexpr size_t kRecent = 256;

  void trim();
  void record(std::chrono::nanoseconds pause, std::chrono::nanoseconds cpu, std::chrono::system_clock::time_point end);

  TrimStats stats() const;
  std::chrono::nanoseconds cpuTime() const;
  // Nanoseconds since the Unix epoch at which the last trim ended; 0 before the first.
  uint64_t lastEndUnixNanos() const;

 private:
  mutable std::mutex mu_;
  uint64_t count_ = 0;
  std::chrono::nanoseconds total_{0};
  std::chrono::nanoseconds cpu_{0};
  uint64_t lastEnd_ = 0;
  std::array<std::chrono::nanoseconds, kRecent> recent_{};  // ring, oldest overwritten
};

// The trimmer of this process.
HeapTrimmer& processHeapTrimmer();

struct MemStats {
  uint64_t alloc = 0;       // bytes of chunks in use, heap and mapped
  uint64_t totalAlloc = 0;  // bytes asked of operator new, ever
  uint64_t sys = 0;         // bytes the allocator holds from the system, heap and mapped
  uint64_t mallocs = 0;     // operator new calls
  uint64_t frees = 0;       // operator delete calls
  uint64_t heapAlloc = 0;   // bytes of heap chunks in use
  uint64_t heapSys = 0;     // bytes of the heap arenas
  uint64_t heapIdle = 0;    // free bytes inside the heap arenas
  uint64_t lastTrim = 0;    // nanoseconds since the Unix epoch, 0 before the first trim
  uint64_t numTrim = 0;
  uint64_t pauseTotalNs = 0;
  double trimCpuFraction = 0;  // trim CPU time over the process's CPU time
  bool counted = false;        // whether the operator new/delete figures were counted

  uint64_t heapObjects() const { return mallocs > frees ? mallocs - frees : 0; }
};

// The allocator's figures now. Walks every arena's free lists, so it can take a while on a
// fragmented heap.
MemStats readMemStats(const HeapTrimmer& trimmer);

// One compact JSON object; the operator new/delete figures only when they were counted.
std::string memStatsJson(const MemStats& stats);

}  // namespace collectors
