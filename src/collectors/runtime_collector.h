#pragma once
// Figures of this process's C++ run time: its threads, its heap trims (the pauses of handing
// freed memory back to the system) and the allocator's memory statistics. Each gather has the
// statistics read afresh by the collector's one reading thread (a read already under way serves
// it) and waits for them at most `maxWait`, falling back on the last copy while it is younger than
// `maxAge`.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collectors/runtime_stats.h"
#include "heap/heap.h"
#include "metrics/collector.h"

namespace collectors {

// The memory statistics of this process now, as one compact JSON object.
std::string memStatsJson();

// Hands freed heap memory back to the system, timing the pause; meant to run after work that
// freed a lot, such as a refresh cycle.
void trimHeap();

class RuntimeCollector final : public metrics::Collector {
 public:
  struct Options {
    std::function<MemStats()> read;                              // default: the allocator's figures
    std::function<std::chrono::steady_clock::time_point()> now;  // default: the steady clock
    const HeapTrimmer* trimmer = nullptr;  // default: the process's trimmer; must outlive every read
    std::chrono::nanoseconds maxWait = std::chrono::seconds(1);
    std::chrono::nanoseconds maxAge = std::chrono::minutes(5);
    // Run once when gathers have paused this long, for the memory that bursts of scrapes leave
    // behind; not counted as a trim. Default: heap::trim.
    std::function<void()> idleTrim;
    std::chrono::nanoseconds idleTrimAfter = std::chrono::seconds(5);
    bool allocCounts = heap::allocCountsKept();  // offer the operator new/delete figures
    // False: no reading thread, each gather that finds no read under way reads for itself, as when
    // the thread cannot be started.
    bool readerThread = true;
  };

  RuntimeCollector();
  explicit RuntimeCollector(Options options);
  ~RuntimeCollector() override;  // waits for a read under way

  void describe(const metrics::DescSink& out) const override;
  void collect(const metrics::SampleSink& out) const override;

  struct Shared;

 private:
  struct MemFigure {
    metrics::Desc desc;
    bool counter;
    double (*value)(const MemStats&);
  };

  void yieldMemStats(const MemStats& stats, const metrics::SampleSink& out) const;

  // Shared with the reading thread; mutable state behind a const collect.
  std::unique_ptr<Shared> shared_;
  const HeapTrimmer* trimmer_;
  std::chrono::nanoseconds maxWait_;
  std::chrono::nanoseconds maxAge_;
  metrics::Desc threads_;
  metrics::Desc pauses_;
  metrics::Desc info_;
  std::vector<MemFigure> memFigures_;
};

// The text of the `version` label: the compiler and the C library this binary runs with.
std::string runtimeVersion();

}  // namespace collectors
