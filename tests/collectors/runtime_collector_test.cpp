/*
 * Tests the runtime collector, which emits a thread count, a summary of heap trim pauses, a build
 * information gauge and memory statistics. Its Options inject the statistics read, the clock, the
 * trimmer, the wait limit, whether a reader thread is used, and an idle trim hook. The tests use
 * these to check how each statistics field maps to a family and when allocation counts are
 * offered. They also cover how gathers share one background read and fall back to a stored copy by
 * its age, and when free memory is released once gathers pause. memStatsJson's format and the
 * default registry's contents are checked too.
 */
#include "collectors/runtime_collector.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "collectors/default_registry.h"

namespace collectors {
namespace {

using namespace std::chrono_literals;

// Names in the order collect emits them.
std::vector<std::string> collectNames(const metrics::Collector& c) {
  std::vector<std::string> names;
  c.collect([&](metrics::Sample&& s) { names.push_back(s.desc->name); });
  return names;
}

// Names in describe order, failing the test if any description carries an error.
std::vector<std::string> describeNames(const metrics::Collector& c) {
  std::vector<std::string> names;
  c.describe([&](const metrics::Desc& d) {
    EXPECT_FALSE(d.error.failed()) << d.error.text();
    names.push_back(d.name);
  });
  return names;
}

// Value of the one sample of `name` (gauge or counter).
double valueOf(const metrics::Collector& c, std::string_view name) {
  // If several samples share the name, the last one wins; if none does, the test fails and -1 is
  // returned.
  std::optional<double> v;
  c.collect([&](metrics::Sample&& s) {
    if (s.desc->name != name) return;
    if (s.metric.gauge) v = s.metric.gauge->value;
    if (s.metric.counter) v = s.metric.counter->value;
  });
  EXPECT_TRUE(v) << name;
  return v.value_or(-1);
}

// Each entry of /proc/self/task other than . and .. is one thread of this process.
size_t taskCount() {
  size_t tasks = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) tasks += e->d_name[0] != '.';
  ::closedir(d);
  return tasks;
}

// The fields are set to distinct values so that any family reading the wrong field shows up.
// heap_objects is derived as mallocs − frees = 40 − 5 = 35, and lastTrim in nanoseconds becomes
// 1600000000.25 seconds.
TEST(RuntimeCollector, EachMemoryFigureComesFromItsOwnField) {
  MemStats m;
  m.alloc = 1;
  m.totalAlloc = 2;
  m.sys = 3;
  m.mallocs = 40;
  m.frees = 5;
  m.heapAlloc = 6;
  m.heapSys = 7;
  m.heapIdle = 8;
  m.lastTrim = 1600000000'250000000;
  m.trimCpuFraction = 0.125;
  RuntimeCollector::Options o;
  o.read = [m] { return m; };
  // allocCounts turns on the four count-based families: alloc_bytes_total, mallocs, frees and
  // heap_objects.
  o.allocCounts = true;
  RuntimeCollector c(std::move(o));
  struct Want {
    const char* name;
    double value;
    bool counter;
  } want[] = {
      {"cxx_memstats_alloc_bytes", 1, false},
      {"cxx_memstats_alloc_bytes_total", 2, true},
      {"cxx_memstats_sys_bytes", 3, false},
      {"cxx_memstats_mallocs_total", 40, true},
      {"cxx_memstats_frees_total", 5, true},
      {"cxx_memstats_heap_alloc_bytes", 6, false},
      {"cxx_memstats_heap_sys_bytes", 7, false},
      {"cxx_memstats_heap_idle_bytes", 8, false},
      {"cxx_memstats_heap_objects", 35, false},
      {"cxx_memstats_last_trim_time_seconds", 1600000000.25, false},
      {"cxx_memstats_trim_cpu_fraction", 0.125, false},
  };
  std::vector<metrics::Sample> samples;
  c.collect([&](metrics::Sample&& s) { samples.push_back(std::move(s)); });
  // The thread count, the pause summary and the build info come first; the memory families follow
  // in the order of want.
  ASSERT_EQ(samples.size(), 3 + std::size(want));
  EXPECT_EQ(samples[0].desc->name, "cxx_threads");
  EXPECT_EQ(samples[1].desc->name, "cxx_heap_trim_duration_seconds");
  EXPECT_EQ(samples[2].desc->name, "cxx_info");
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& s = samples[3 + i];
    EXPECT_EQ(s.desc->name, want[i].name);
    ASSERT_EQ(s.metric.counter.has_value(), want[i].counter) << want[i].name;
    double v = want[i].counter ? *s.metric.counter->value : *s.metric.gauge->value;
    EXPECT_DOUBLE_EQ(v, want[i].value) << want[i].name;
  }
  // describe must list the same families, in the same order, as collect emits.
  EXPECT_EQ(describeNames(c), collectNames(c));
}

// Without counted allocations the four count-based families are left out of both describe and
// collect, and the JSON omits their keys too.
TEST(RuntimeCollector, OffersCountsOnlyWhenTheyAreCounted) {
  EXPECT_FALSE(heap::allocCountsKept());  // this binary keeps the library's operator new
  RuntimeCollector c;
  std::vector<std::string> want = {
      "cxx_threads", "cxx_heap_trim_duration_seconds", "cxx_info", "cxx_memstats_alloc_bytes",
      "cxx_memstats_sys_bytes", "cxx_memstats_heap_alloc_bytes", "cxx_memstats_heap_sys_bytes",
      "cxx_memstats_heap_idle_bytes", "cxx_memstats_last_trim_time_seconds", "cxx_memstats_trim_cpu_fraction"};
  EXPECT_EQ(describeNames(c), want);
  EXPECT_EQ(collectNames(c), want);
  std::string json = memStatsJson();
  EXPECT_EQ(json.find("Mallocs"), std::string::npos) << json;
}

TEST(ReadMemStats, AllocatorFiguresAreConsistent) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no such accounting";
#endif
  std::vector<char> held(1 << 20);  // big enough to be mapped on its own
  asm volatile("" : : "g"(held.data()) : "memory");  // or clang may leave it unallocated
  // The checks form a chain: the held block is counted in alloc, heapAlloc ≤ alloc ≤ sys,
  // heapAlloc + heapIdle ≤ heapSys, and heapSys ≤ sys.
  MemStats m = readMemStats(processHeapTrimmer());
  EXPECT_GE(m.alloc, held.size());
  EXPECT_GE(m.sys, m.alloc);
  EXPECT_GT(m.heapSys, 0u);
  EXPECT_LE(m.heapAlloc, m.alloc);
  EXPECT_LE(m.heapAlloc + m.heapIdle, m.heapSys);
  EXPECT_LE(m.heapSys, m.sys);
}

TEST(RuntimeCollector, CountsTheThreadsThatExistNow) {
  // The count is checked while the collection's own background read is held up, so both
  // counts see the same threads.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  RuntimeCollector::Options o;
  // The injected read blocks until the callback below sets release. Without that, collect would
  // wait on it for ever, because with no stored copy the first gather waits for its read.
  o.read = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return MemStats{};
  };
  RuntimeCollector c(std::move(o));
  std::vector<std::jthread> parked;
  std::promise<void> stop;
  std::shared_future<void> stopped = stop.get_future().share();
  // Three threads that block until stop is set. It is set before the assertions, so an early
  // return from a failed ASSERT still lets the jthreads join.
  for (int i = 0; i < 3; ++i) parked.emplace_back([stopped] { stopped.wait(); });
  std::optional<double> threads;
  size_t tasks = 0;
  // cxx_threads is emitted first, so the task count is taken while the read thread still exists,
  // and only then is the read released.
  c.collect([&](metrics::Sample&& s) {
    if (s.desc->name != "cxx_threads") return;
    threads = s.metric.gauge->value;
    tasks = taskCount();
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  stop.set_value();
  ASSERT_TRUE(threads);
  EXPECT_EQ(*threads, static_cast<double>(tasks));
  EXPECT_GE(*threads, 5);  // main, three parked, the read
}

// Exactly one cxx_info sample, with value 1 and a single version label equal to runtimeVersion().
// The version starts with the compiler name and major version followed by '.', and mentions glibc
// 2.
TEST(RuntimeCollector, BuildInformationNamesCompilerAndCLibrary) {
  RuntimeCollector c;
  int seen = 0;
  c.collect([&](metrics::Sample&& s) {
    if (s.desc->name != "cxx_info") return;
    ++seen;
    ASSERT_EQ(s.metric.label.size(), 1u);
    EXPECT_EQ(*s.metric.label[0].name, "version");
    EXPECT_EQ(*s.metric.label[0].value, runtimeVersion());
    EXPECT_EQ(*s.metric.gauge->value, 1);
  });
  EXPECT_EQ(seen, 1);
#if defined(__clang__)
  std::string compiler = "clang ";
  compiler += std::to_string(__clang_major__);
#else
  std::string compiler = "gcc ";
  compiler += std::to_string(__GNUC__);
#endif
  compiler += '.';
  EXPECT_TRUE(runtimeVersion().starts_with(compiler)) << runtimeVersion();
  EXPECT_NE(runtimeVersion().find(", glibc 2."), std::string::npos) << runtimeVersion();
}

// The trim pause summary from one collect; if it is absent the test fails and an empty summary is
// returned.
metrics::pb::Summary pauseSummary(const RuntimeCollector& c) {
  std::optional<metrics::pb::Summary> got;
  c.collect([&](metrics::Sample&& s) {
    if (s.desc->name == "cxx_heap_trim_duration_seconds") got = s.metric.summary;
  });
  EXPECT_TRUE(got);
  return got.value_or(metrics::pb::Summary{});
}

// Before any trim there are five quantiles, 0, 0.25, 0.5, 0.75 and 1, each 0, with count and sum
// also 0.
TEST(RuntimeCollector, PauseSummaryIsZeroBeforeTheFirstTrim) {
  HeapTrimmer trimmer;
  RuntimeCollector::Options o;
  o.trimmer = &trimmer;
  auto s = pauseSummary(RuntimeCollector(std::move(o)));
  EXPECT_EQ(s.sample_count, 0u);
  EXPECT_EQ(s.sample_sum, 0.0);
  ASSERT_EQ(s.quantile.size(), 5u);
  const double qs[] = {0, 0.25, 0.5, 0.75, 1};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s.quantile[i].quantile, qs[i]);
    EXPECT_EQ(s.quantile[i].value, 0.0);
  }
}

// Count and sum cover all 300 pauses: 45150 ms = 45.15 s. The quantiles use only the last 256
// (45..300 ms), at index floor(q × 255). For q = 0.25 that gives 45 + 63 = 108 ms, for 0.5 it
// gives 45 + 127 = 172 ms, and for 0.75 it gives 45 + 191 = 236 ms.
TEST(RuntimeCollector, PauseQuantilesCoverTheLast256Trims) {
  HeapTrimmer trimmer;
  for (int ms = 1; ms <= 300; ++ms) trimmer.record(std::chrono::milliseconds(ms), 0ns, {});
  RuntimeCollector::Options o;
  o.trimmer = &trimmer;
  auto s = pauseSummary(RuntimeCollector(std::move(o)));
  EXPECT_EQ(s.sample_count, 300u);
  EXPECT_DOUBLE_EQ(*s.sample_sum, 300 * 301 / 2 / 1000.0);
  // The kept pauses are 45..300 ms.
  const double want[] = {0.045, 0.108, 0.172, 0.236, 0.300};
  ASSERT_EQ(s.quantile.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(*s.quantile[i].value, want[i]) << i;
}

TEST(RuntimeCollector, ARealTrimIsRecorded) {
  HeapTrimmer trimmer;
  auto before = std::chrono::system_clock::now();
  // A real trim must raise the trimmer's count and numTrim to 1, stamp lastTrim in nanoseconds no
  // earlier than before, and keep the CPU fraction within [0, 1].
  trimmer.trim();
  EXPECT_EQ(trimmer.stats().count, 1u);
  MemStats m = readMemStats(trimmer);
  EXPECT_EQ(m.numTrim, 1u);
  EXPECT_GE(m.lastTrim, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            before.time_since_epoch()).count()));
  EXPECT_GE(m.trimCpuFraction, 0);
  EXPECT_LE(m.trimCpuFraction, 1);
}

TEST(MemStatsJson, IsOneCompactObject) {
  MemStats m;
  m.alloc = 1;
  m.totalAlloc = 2;
  m.sys = 3;
  m.mallocs = 9;
  m.frees = 4;
  m.heapAlloc = 6;
  m.heapSys = 7;
  m.heapIdle = 8;
  m.lastTrim = 1600000000000000000;
  m.numTrim = 2;
  m.pauseTotalNs = 1500;
  m.trimCpuFraction = 1e-05;
  // Without counted, TotalAlloc, Mallocs, Frees and HeapObjects are omitted.
  EXPECT_EQ(memStatsJson(m),
            R"({"Alloc":1,"Sys":3,"HeapAlloc":6,"HeapSys":7,"HeapIdle":8,"LastTrim":1600000000000000000,)"
            R"("NumTrim":2,"PauseTotalNs":1500,"TrimCPUFraction":1e-05})");
  m.counted = true;
  // With counted, they appear, and HeapObjects is mallocs − frees = 9 − 4 = 5.
  EXPECT_EQ(memStatsJson(m),
            R"({"Alloc":1,"TotalAlloc":2,"Sys":3,"Mallocs":9,"Frees":4,"HeapAlloc":6,"HeapSys":7,)"
            R"("HeapIdle":8,"HeapObjects":5,"LastTrim":1600000000000000000,"NumTrim":2,)"
            R"("PauseTotalNs":1500,"TrimCPUFraction":1e-05})");
  std::string live = memStatsJson();
  EXPECT_TRUE(live.starts_with("{\"Alloc\":") && live.ends_with("}")) << live;
  // The live JSON must hold no spaces, newlines or tabs.
  EXPECT_EQ(live.find_first_of(" \n\t"), std::string::npos) << live;
}

// Set on the threads that run a memory statistics read; such a thread reads the clock only to
// stamp the copy it stores.
thread_local bool tInRead = false;

// Memory statistics reads that block until the test lets them finish (read n returns alloc n),
// and a clock that moves only when the test moves it.
struct GatedReads {
  // One mutex and condition variable guard started, released and stored, and every change is
  // announced with notify_all.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int released = 0;
  int stored = 0;
  std::atomic<int64_t> nanos{0};

  // Each read takes the next number n and blocks until released reaches n, so the test decides
  // exactly when read n completes.
  MemStats read() {
    tInRead = true;
    std::unique_lock lock(mu);
    int n = ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return released >= n; });
    MemStats m;
    m.alloc = static_cast<uint64_t>(n);
    return m;
  }
  // The clock is the fake nanos value. On a read thread, each call also counts one stored copy, so
  // awaitStored(n) returns once n copies have been stamped.
  std::chrono::steady_clock::time_point now() {
    auto t = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos.load()));
    if (tInRead) {
      std::lock_guard lock(mu);
      ++stored;
      cv.notify_all();
    }
    return t;
  }
  // Taking the maximum means that releasing a lower number never undoes a higher release.
  void release(int n) {
    std::lock_guard lock(mu);
    released = std::max(released, n);
    cv.notify_all();
  }
  void awaitStarted(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  int startedSoFar() {
    std::lock_guard lock(mu);
    return started;
  }
  void awaitStored(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stored >= n; });
  }
  void advance(std::chrono::nanoseconds d) { nanos += d.count(); }
};

// A collector on gated reads that waits 20 ms for a fresh one.
RuntimeCollector::Options gatedOptions(const std::shared_ptr<GatedReads>& reads) {
  RuntimeCollector::Options o;
  // Capturing the shared_ptr keeps GatedReads alive for as long as the collector holds these
  // functions.
  o.read = [reads] { return reads->read(); };
  o.now = [reads] { return reads->now(); };
  o.maxWait = 20ms;
  return o;
}

TEST(RuntimeCollector, WaitsBrieflyWhileAYoungCopyExists) {
  auto reads = std::make_shared<GatedReads>();
  RuntimeCollector c(gatedOptions(reads));
  auto scrape = [&] {
    return std::async(std::launch::async, [&] { return valueOf(c, "cxx_memstats_alloc_bytes"); });
  };

  // No copy yet: the first scrape waits for its read, however long it takes.
  auto first = scrape();
  EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout);
  reads->release(1);
  EXPECT_EQ(first.get(), 1);
  // The fake clock stands at 0 when copy 1 is stored, so its age is counted from 0.
  reads->awaitStored(1);

  // A copy younger than five minutes stands in for a slow read...
  reads->advance(4min);
  auto second = scrape();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), 1);
  // ...and that read still stores its copy when it completes.
  reads->release(2);
  reads->awaitStored(2);
  // Copy 2 was stamped at 4 min. After this advance the clock reads 8 min 59 s, so the copy is 4
  // min 59 s old and still usable.
  reads->advance(4min + 59s);
  auto third = scrape();
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(third.get(), 2);
  reads->release(3);
  reads->awaitStored(3);

  // A copy five minutes old no longer does.
  reads->advance(5min);
  auto fourth = scrape();
  EXPECT_EQ(fourth.wait_for(300ms), std::future_status::timeout);
  reads->release(4);
  EXPECT_EQ(fourth.get(), 4);
  reads->awaitStored(4);
}

TEST(RuntimeCollector, GathersShareTheReadUnderWayAndStartNoThreads) {
  auto reads = std::make_shared<GatedReads>();
  RuntimeCollector c(gatedOptions(reads));
  {
    // Releases read 1 only once it has started, so the first gather, which has no copy, can
    // finish.
    std::jthread releaser([&] {
      reads->awaitStarted(1);
      reads->release(1);
    });
    EXPECT_EQ(valueOf(c, "cxx_memstats_alloc_bytes"), 1);
  }
  reads->awaitStored(1);

  // Read 2 is held up: every gather meanwhile waits for it, gives up, and takes the copy.
  EXPECT_EQ(valueOf(c, "cxx_memstats_alloc_bytes"), 1);
  const size_t tasks = taskCount();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(valueOf(c, "cxx_memstats_alloc_bytes"), 1);
  EXPECT_EQ(reads->startedSoFar(), 2);
  // The reader thread already exists when tasks is counted, so equal counts mean the later gathers
  // started no thread of their own.
  EXPECT_EQ(taskCount(), tasks);

  // Once it is stored, the next gather asks for a read of its own.
  reads->release(2);
  reads->awaitStored(2);
  // Copy 2 is served while read 3, started by this gather, is still held.
  EXPECT_EQ(valueOf(c, "cxx_memstats_alloc_bytes"), 2);
  EXPECT_EQ(reads->startedSoFar(), 3);
  reads->release(3);
  reads->awaitStored(3);
}

// Gathers that read for themselves: one whose read throws must still finish that read, or every
// later gather would wait for it for ever.
TEST(RuntimeCollector, AGatherWhoseOwnReadThrowsLeavesNoReadUnderWay) {
  int reads = 0;
  RuntimeCollector::Options o;
  // Without the reader thread each read runs on the gathering thread, so the exception escapes
  // collect.
  o.readerThread = false;
  o.read = [&reads] {
    if (++reads == 1) throw std::bad_alloc();
    MemStats m;
    m.alloc = 7;
    return m;
  };
  RuntimeCollector c(std::move(o));
  EXPECT_THROW(collectNames(c), std::bad_alloc);
  // The second gather must run a fresh read; the count of 2 shows no earlier read was left marked
  // as under way.
  EXPECT_EQ(valueOf(c, "cxx_memstats_alloc_bytes"), 7);
  EXPECT_EQ(reads, 2);
}

TEST(RuntimeCollector, ReleasesFreeMemoryOnceGathersPause) {
  std::mutex mu;
  std::condition_variable cv;
  int trims = 0;
  RuntimeCollector::Options o;
  o.read = [] { return MemStats{}; };
  o.idleTrim = [&] {
    std::lock_guard lock(mu);
    ++trims;
    cv.notify_all();
  };
  // A release follows once 100 ms pass without a gather, and only after at least one gather has
  // happened.
  o.idleTrimAfter = 100ms;
  HeapTrimmer timed;  // the record of the refresh trims, which idle releases stay out of
  o.trimmer = &timed;
  RuntimeCollector c(std::move(o));
  auto trimsNow = [&] {
    std::lock_guard lock(mu);
    return trims;
  };
  auto awaitTrims = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return trims >= n; });
  };

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(trimsNow(), 0);  // nothing gathered yet, nothing to release
  for (int i = 0; i < 5; ++i) collectNames(c);
  ASSERT_TRUE(awaitTrims(1));
  const int afterBurst = trimsNow();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(trimsNow(), afterBurst);  // no gathers since: no more releases
  collectNames(c);
  EXPECT_TRUE(awaitTrims(afterBurst + 1));
  // The trimmer's record stays at 0, so idle releases are not timed as refresh trims.
  EXPECT_EQ(timed.stats().count, 0u);
}

TEST(DefaultRegistry, HoldsTheProcessAndRuntimeFamilies) {
  // The process-wide registry must gather without error and hold both the process and the runtime
  // families.
  auto gathered = collectors::defaultRegistry().gather();
  EXPECT_FALSE(gathered.error.failed()) << gathered.error.text();
  std::vector<std::string> names;
  for (const auto& f : gathered.families) names.push_back(*f.name);
  for (const char* want : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                           "process_resident_memory_bytes", "process_start_time_seconds", "cxx_threads",
                           "cxx_heap_trim_duration_seconds", "cxx_info", "cxx_memstats_alloc_bytes"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
}

}  // namespace
}  // namespace collectors
