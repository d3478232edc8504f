// One gather's worth of each collector against the live process (target: a process collection
// within 50 µs), and the run-time collection beside concurrent scrapers.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "collectors/proc_files.h"
#include "collectors/process_collector.h"
#include "collectors/runtime_collector.h"
#include "collectors/runtime_stats.h"

namespace {

void BM_ProcessCollect(benchmark::State& state) {
  collectors::ProcessCollector c(::getpid());
  int64_t samples = 0;
  for (auto _ : state) {
    c.collect([&](metrics::Sample&& s) {
      benchmark::DoNotOptimize(s);
      ++samples;
    });
  }
  if (samples != 7 * state.iterations()) state.SkipWithError("a family was missing");
}
BENCHMARK(BM_ProcessCollect);

// The parsers alone, on the live files, to tell kernel time from ours.
void BM_ParseProcFiles(benchmark::State& state) {
  std::string stat, procStat, limits;
  collectors::readFile("/proc/self/stat", 1 << 19, stat);
  collectors::readFile("/proc/stat", 1 << 19, procStat);
  collectors::readFile("/proc/self/limits", 1 << 19, limits);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(collectors::parseProcStat(stat)); break;
      case 1: benchmark::DoNotOptimize(collectors::parseBootTime(procStat)); break;
      default: benchmark::DoNotOptimize(collectors::parseLimits(limits)); break;
    }
  }
}
BENCHMARK(BM_ParseProcFiles)->Arg(0)->Arg(1)->Arg(2);

void BM_RuntimeCollect(benchmark::State& state) {
  collectors::RuntimeCollector c;
  for (auto _ : state) {
    c.collect([&](metrics::Sample&& s) { benchmark::DoNotOptimize(s); });
  }
}
BENCHMARK(BM_RuntimeCollect);

// Eight scrapers that each allocate and free `allocs` blocks of series-like sizes per round, then
// pause a millisecond, so that the allocator's arenas fill the way concurrent scrapes fill them.
class Scrapers {
 public:
  explicit Scrapers(int64_t allocs) {
    for (int t = 0; t < 8; ++t) {
      threads_.emplace_back([allocs, t](std::stop_token stop) {
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(static_cast<size_t>(allocs));
        unsigned seed = static_cast<unsigned>(t) * 2654435761u;
        while (!stop.stop_requested()) {
          for (int64_t i = 0; i < allocs; ++i) {
            seed = seed * 1103515245u + 12345u;
            blocks.push_back(std::make_unique<char[]>(24 + (seed >> 16) % 200));
          }
          // Every other block goes at once, the rest with the round: the arenas fragment.
          for (size_t i = 0; i < blocks.size(); i += 2) blocks[i].reset();
          blocks.clear();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the rest of the scrape
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the arenas form
  }

 private:
  std::vector<std::jthread> threads_;
};

// The run-time collection while eight scrapers run (target: within 100 µs). The argument is the
// heap allocations each scraper makes per round: 40,000 is a scrape of 10,000 nodes that copies
// its series, 200 one that does not.
void BM_RuntimeCollectUnderScrapers(benchmark::State& state) {
  collectors::RuntimeCollector c;
  Scrapers scrapers(state.range(0));
  for (auto _ : state) {
    c.collect([&](metrics::Sample&& s) { benchmark::DoNotOptimize(s); });
  }
}
BENCHMARK(BM_RuntimeCollectUnderScrapers)->Arg(200)->Arg(40'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The allocator's figures alone, under the same load.
void BM_ReadMemStatsUnderScrapers(benchmark::State& state) {
  Scrapers scrapers(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(collectors::readMemStats(collectors::processHeapTrimmer()));
}
BENCHMARK(BM_ReadMemStatsUnderScrapers)->Arg(200)->Arg(40'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// jemalloc's figures, when it is the allocator (LD_PRELOAD=libjemalloc.so.2): a refresh of its
// statistics and the four totals that stand for the heap figures.
void BM_JemallocStatsUnderScrapers(benchmark::State& state) {
  using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
  auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  if (!mallctl) {
    state.SkipWithError("jemalloc is not the allocator");
    return;
  }
  Scrapers scrapers(state.range(0));
  for (auto _ : state) {
    uint64_t epoch = 1;
    size_t len = sizeof epoch;
    mallctl("epoch", &epoch, &len, &epoch, len);
    for (const char* name : {"stats.allocated", "stats.active", "stats.resident", "stats.mapped"}) {
      size_t v = 0;
      len = sizeof v;
      mallctl(name, &v, &len, nullptr, 0);
      benchmark::DoNotOptimize(v);
    }
  }
}
BENCHMARK(BM_JemallocStatsUnderScrapers)->Arg(200)->Arg(40'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
