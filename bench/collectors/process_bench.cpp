// One gather's worth of each collector against the live process (target: a process collection
// within 50 µs).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "collectors/process_collector.h"
#include "collectors/proc_files.h"
#include "collectors/runtime_collector.h"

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

}  // namespace

BENCHMARK_MAIN();
