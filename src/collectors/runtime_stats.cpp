/*
 * Measures each heap trim by its wall-clock and thread CPU time, and keeps the results in
 * HeapTrimmer: a mutex-guarded ring of recent pauses, plus running totals. trim does the timing
 * and passes the figures to record. readMemStats merges the trimmer's figures with mallinfo2 and,
 * when kept, heap's allocation counts. memStatsJson renders the result as one JSON object. The
 * trimmer's getters each take the lock on their own, so one MemStats can mix figures from
 * consecutive trims.
 */
#include "collectors/runtime_stats.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <charconv>

#include "heap/heap.h"

namespace collectors {
namespace {

// Per-thread CPU clock, so only the trimming thread's own work is charged to the trim.
std::chrono::nanoseconds threadCpuNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::nanoseconds processCpuNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void appendNumber(std::string& out, auto v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

void HeapTrimmer::trim() {
  auto wall = std::chrono::steady_clock::now();
  // Read on the same thread before and after heap::trim, so the difference is that call's CPU
  // cost.
  auto cpu = threadCpuNow();
  heap::trim();
  auto pause = std::chrono::steady_clock::now() - wall;
  record(pause, threadCpuNow() - cpu, std::chrono::system_clock::now());
}

void HeapTrimmer::record(std::chrono::nanoseconds pause, std::chrono::nanoseconds cpu,
                         std::chrono::system_clock::time_point end) {
  std::lock_guard lock(mu_);
  // The slot wraps: the 257th trim (count_ 256) overwrites slot 0, the oldest.
  recent_[count_ % kRecent] = pause;
  ++count_;
  total_ += pause;
  cpu_ += cpu;
  auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
  // A clock before the epoch gives 0, the same value as "no trim yet".
  lastEnd_ = sinceEpoch > 0 ? static_cast<uint64_t>(sinceEpoch) : 0;
}

TrimStats HeapTrimmer::stats() const {
  TrimStats s;
  std::array<std::chrono::nanoseconds, kRecent> sorted;
  size_t n;
  {
    std::lock_guard lock(mu_);
    s.count = count_;
    s.total = total_;
    // Only filled slots count; once the ring wraps, their order no longer matters because they are
    // sorted next.
    n = std::min<uint64_t>(count_, kRecent);
    std::copy_n(recent_.begin(), n, sorted.begin());
  }
  if (n == 0) return s;
  std::sort(sorted.begin(), sorted.begin() + n);
  // With n = 9 the indices are 0, 2, 4, 6 and 8; with n = 1 every quantile is the one pause.
  for (size_t i = 0; i < s.quantiles.size(); ++i) s.quantiles[i] = sorted[i * (n - 1) / 4];
  return s;
}

std::chrono::nanoseconds HeapTrimmer::cpuTime() const {
  std::lock_guard lock(mu_);
  return cpu_;
}

uint64_t HeapTrimmer::lastEndUnixNanos() const {
  std::lock_guard lock(mu_);
  return lastEnd_;
}

HeapTrimmer& processHeapTrimmer() {
  static HeapTrimmer trimmer;
  return trimmer;
}

MemStats readMemStats(const HeapTrimmer& trimmer) {
  MemStats m;
  struct mallinfo2 mi = ::mallinfo2();
  m.heapAlloc = mi.uordblks;
  m.heapSys = mi.arena;
  m.heapIdle = mi.fordblks;
  // hblkhd adds the separately mapped chunks, which the arena figures leave out.
  m.alloc = mi.uordblks + mi.hblkhd;
  m.sys = mi.arena + mi.hblkhd;
  if (heap::allocCountsKept()) {
    heap::AllocCounts c = heap::allocCounts();
    m.mallocs = c.allocs;
    m.frees = c.frees;
    m.totalAlloc = c.bytes;
    m.counted = true;
  }
  TrimStats t = trimmer.stats();
  m.numTrim = t.count;
  m.pauseTotalNs = static_cast<uint64_t>(t.total.count());
  m.lastTrim = trimmer.lastEndUnixNanos();
  auto processCpu = processCpuNow();
  // Guards the division; a zero process CPU time leaves the fraction at 0.
  if (processCpu.count() > 0) {
    m.trimCpuFraction = static_cast<double>(trimmer.cpuTime().count()) / static_cast<double>(processCpu.count());
  }
  return m;
}

std::string memStatsJson(const MemStats& m) {
  std::string out;
  out.reserve(320);
  auto field = [&](std::string_view name, auto value) {
    // The first field opens the object and later ones get a comma.
    out += out.empty() ? "{\"" : ",\"";
    out += name;
    out += "\":";
    appendNumber(out, value);
  };
  field("Alloc", m.alloc);
  if (m.counted) field("TotalAlloc", m.totalAlloc);
  field("Sys", m.sys);
  if (m.counted) {
    field("Mallocs", m.mallocs);
    field("Frees", m.frees);
  }
  field("HeapAlloc", m.heapAlloc);
  field("HeapSys", m.heapSys);
  field("HeapIdle", m.heapIdle);
  if (m.counted) field("HeapObjects", m.heapObjects());
  field("LastTrim", m.lastTrim);
  field("NumTrim", m.numTrim);
  field("PauseTotalNs", m.pauseTotalNs);
  field("TrimCPUFraction", m.trimCpuFraction);
  out += '}';
  return out;
}

}  // namespace collectors
