#include "collectors/runtime_collector.h"

#include <gnu/libc-version.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "collectors/proc_files.h"

namespace collectors {

// One reading thread, started with the first gather, serves every gather: a gather that finds a
// read under way waits for that one, and otherwise asks for a new one, so at most one read runs
// and no gather starts a thread of its own.
struct RuntimeCollector::Shared {
  std::function<MemStats()> read;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void()> idleTrim;
  std::chrono::nanoseconds idleTrimAfter{0};

  std::mutex mu;  // guards everything below but the thread itself
  std::condition_variable_any cv;
  std::optional<MemStats> last;
  std::chrono::steady_clock::time_point lastAt;
  uint64_t started = 0;   // reads begun
  uint64_t finished = 0;  // reads whose copy is stored
  bool wanted = false;    // a gather waits for a read that has not begun
  bool noThread = false;  // no reading thread (none wanted, or it could not start): gathers read for themselves
  std::jthread reader;    // last, so it is joined before the rest goes

  // The read that a gather beginning now waits for. Called with `mu` held.
  uint64_t request(std::unique_lock<std::mutex>& lock) {
    if (started > finished) return started;  // one under way serves this gather too
    if (!reader.joinable() && !noThread) {
      try {
        reader = std::jthread([this](std::stop_token stop) { serve(stop); });
      } catch (const std::system_error&) {
        noThread = true;
      }
    }
    if (noThread) {
      uint64_t n = ++started;
      readAndStore(lock, n);
      return n;
    }
    wanted = true;
    cv.notify_all();
    return started + 1;
  }

  // Between reads the thread also hands the memory that scrapes freed back to the system, once
  // they have paused for `idleTrimAfter`, so a burst of scrapes leaves no lasting footprint. An
  // exception ends the process through the terminate handler's report, as on any thread of ours.
  void serve(std::stop_token stop) {
    std::unique_lock lock(mu);
    bool scrapedSinceTrim = false;
    auto asked = [&] { return wanted; };
    for (;;) {
      bool woken = scrapedSinceTrim ? cv.wait_for(lock, stop, idleTrimAfter, asked) : cv.wait(lock, stop, asked);
      if (stop.stop_requested()) return;
      if (!woken) {
        scrapedSinceTrim = false;
        lock.unlock();
        idleTrim();
        lock.lock();
        continue;
      }
      wanted = false;
      readAndStore(lock, ++started);
      scrapedSinceTrim = true;
    }
  }

  // Runs read `n` with `mu` released and keeps its copy. The read is finished even when it throws,
  // so that no gather waits for it for ever: then the previous copy stays and the exception goes on.
  void readAndStore(std::unique_lock<std::mutex>& lock, uint64_t n) {
    struct Finish {
      Shared& shared;
      std::unique_lock<std::mutex>& lock;
      uint64_t n;
      ~Finish() {
        if (!lock.owns_lock()) lock.lock();
        shared.finished = n;
        shared.cv.notify_all();
      }
    } finish{*this, lock, n};
    lock.unlock();
    MemStats stats = read();
    lock.lock();
    last = stats;
    lastAt = now();
  }
};

namespace {

double seconds(std::chrono::nanoseconds d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

double unixNanosToSeconds(uint64_t ns) {
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

std::optional<int64_t> threadCount() {
  std::string buf;
  if (!readFile("/proc/self/stat", 512 * 1024, buf)) return std::nullopt;
  auto st = parseProcStat(buf);
  if (!st) return std::nullopt;
  return st->numThreads;
}

}  // namespace

std::string runtimeVersion() {
#if defined(__clang__)
  std::string v = "clang " __clang_version__;
#else
  std::string v = "gcc " __VERSION__;
#endif
  while (!v.empty() && v.back() == ' ') v.pop_back();
  v += ", glibc ";
  v += ::gnu_get_libc_version();
  return v;
}

std::string memStatsJson() { return memStatsJson(readMemStats(processHeapTrimmer())); }

void trimHeap() { processHeapTrimmer().trim(); }

RuntimeCollector::RuntimeCollector() : RuntimeCollector(Options{}) {}

RuntimeCollector::RuntimeCollector(Options o)
    : shared_(std::make_unique<Shared>()),
      trimmer_(o.trimmer ? o.trimmer : &processHeapTrimmer()),
      maxWait_(o.maxWait),
      maxAge_(o.maxAge),
      threads_("cxx_threads", "Number of threads that currently exist."),
      pauses_("cxx_heap_trim_duration_seconds", "A summary of the pause duration of heap trim cycles."),
      info_("cxx_info", "Information about the C++ run time.", {}, {{"version", runtimeVersion()}}) {
  const HeapTrimmer* trimmer = trimmer_;
  shared_->read = o.read ? std::move(o.read) : [trimmer] { return readMemStats(*trimmer); };
  shared_->now = o.now ? std::move(o.now) : [] { return std::chrono::steady_clock::now(); };
  shared_->idleTrim = o.idleTrim ? std::move(o.idleTrim) : [] { heap::trim(); };
  shared_->idleTrimAfter = o.idleTrimAfter;
  shared_->noThread = !o.readerThread;

  auto add = [&](const char* name, const char* help, bool counter, double (*value)(const MemStats&)) {
    memFigures_.push_back({metrics::Desc(name, help), counter, value});
  };
  add("cxx_memstats_alloc_bytes", "Number of bytes allocated and still in use.", false,
      [](const MemStats& m) { return static_cast<double>(m.alloc); });
  if (o.allocCounts) {
    add("cxx_memstats_alloc_bytes_total", "Total number of bytes allocated through operator new, even if freed.", true,
        [](const MemStats& m) { return static_cast<double>(m.totalAlloc); });
  }
  add("cxx_memstats_sys_bytes", "Number of bytes obtained from system.", false,
      [](const MemStats& m) { return static_cast<double>(m.sys); });
  if (o.allocCounts) {
    add("cxx_memstats_mallocs_total", "Total number of allocations through operator new.", true,
        [](const MemStats& m) { return static_cast<double>(m.mallocs); });
    add("cxx_memstats_frees_total", "Total number of frees through operator delete.", true,
        [](const MemStats& m) { return static_cast<double>(m.frees); });
  }
  add("cxx_memstats_heap_alloc_bytes", "Number of heap bytes allocated and still in use.", false,
      [](const MemStats& m) { return static_cast<double>(m.heapAlloc); });
  add("cxx_memstats_heap_sys_bytes", "Number of heap bytes obtained from system.", false,
      [](const MemStats& m) { return static_cast<double>(m.heapSys); });
  add("cxx_memstats_heap_idle_bytes", "Number of heap bytes waiting to be used.", false,
      [](const MemStats& m) { return static_cast<double>(m.heapIdle); });
  if (o.allocCounts) {
    add("cxx_memstats_heap_objects", "Number of objects allocated through operator new and not yet freed.", false,
        [](const MemStats& m) { return static_cast<double>(m.heapObjects()); });
  }
  add("cxx_memstats_last_trim_time_seconds", "Number of seconds since 1970 of last heap trim.", false,
      [](const MemStats& m) { return unixNanosToSeconds(m.lastTrim); });
  add("cxx_memstats_trim_cpu_fraction",
      "The fraction of this program's CPU time used by heap trimming since the program started.", false,
      [](const MemStats& m) { return m.trimCpuFraction; });
}

RuntimeCollector::~RuntimeCollector() = default;

void RuntimeCollector::describe(const metrics::DescSink& out) const {
  out(threads_);
  out(pauses_);
  out(info_);
  for (const auto& f : memFigures_) out(f.desc);
}

void RuntimeCollector::yieldMemStats(const MemStats& stats, const metrics::SampleSink& out) const {
  for (const auto& f : memFigures_) {
    double v = f.value(stats);
    out(f.counter ? metrics::counterSample(f.desc, v) : metrics::gaugeSample(f.desc, v));
  }
}

void RuntimeCollector::collect(const metrics::SampleSink& out) const {
  Shared& shared = *shared_;
  uint64_t awaited;
  {
    std::unique_lock lock(shared.mu);
    awaited = shared.request(lock);
  }

  if (auto n = threadCount()) out(metrics::gaugeSample(threads_, static_cast<double>(*n)));
  TrimStats trims = trimmer_->stats();
  metrics::Sample pauses = metrics::makeSample(pauses_);
  metrics::pb::Summary& summary = pauses.metric.summary.emplace();
  summary.sample_count = trims.count;
  summary.sample_sum = seconds(trims.total);
  static constexpr double kQuantiles[] = {0, 0.25, 0.5, 0.75, 1};
  for (size_t i = 0; i < trims.quantiles.size(); ++i) {
    summary.quantile.push_back({kQuantiles[i], seconds(trims.quantiles[i])});
  }
  out(std::move(pauses));
  out(metrics::gaugeSample(info_, 1));

  std::unique_lock lock(shared.mu);
  auto done = [&] { return shared.finished >= awaited; };
  if (!shared.cv.wait_for(lock, maxWait_, done)) {
    if (shared.last && shared.now() - shared.lastAt < maxAge_) {
      MemStats stale = *shared.last;
      lock.unlock();
      yieldMemStats(stale, out);
      return;
    }
    shared.cv.wait(lock, done);
  }
  // The newest copy: the awaited read's, or a later one's that completed meanwhile. None when
  // every read so far failed.
  if (!shared.last) return;
  MemStats fresh = *shared.last;
  lock.unlock();
  yieldMemStats(fresh, out);
}

}  // namespace collectors
