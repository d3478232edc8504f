// Cost of one run of a child program, and how captured and dropped output scale.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "benchmark/benchmark.h"
#include "exec/exec.h"

namespace {

namespace fs = std::filesystem;

// A private search path holding one program named knife, in place for one benchmark.
class Knife {
 public:
  explicit Knife(const std::string& body) {
    std::string templ = (fs::temp_directory_path() / "exec_bench.XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    const std::string path = dir_ + "/knife";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    if (const char* old = std::getenv("PATH")) oldPath_ = old;
    ::setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
  }
  ~Knife() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  std::string dir_, oldPath_;
};

long peakRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void runOnce(benchmark::State& state) {
  auto out = exec::output(exec::makeCommand("knife", {"status", "--format", "json"}));
  if (!out.ok()) state.SkipWithError(out.error().text().c_str());
  benchmark::DoNotOptimize(out);
}

void BM_RunTrivialChild(benchmark::State& state) {
  Knife knife("exit 0\n");
  for (auto _ : state) runOnce(state);
}
BENCHMARK(BM_RunTrivialChild)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CaptureStdout(benchmark::State& state) {
  Knife knife("head -c " + std::to_string(state.range(0)) + " /dev/zero\n");
  for (auto _ : state) runOnce(state);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CaptureStdout)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Standard error is dropped as it arrives: the peak resident size must not grow with it.
void BM_DrainStderr(benchmark::State& state) {
  Knife knife("head -c " + std::to_string(state.range(0)) + " /dev/zero >&2\nprintf '[]'\n");
  const long before = peakRssKiB();
  for (auto _ : state) runOnce(state);
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(peakRssKiB() - before);
}
BENCHMARK(BM_DrainStderr)->Arg(50 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
