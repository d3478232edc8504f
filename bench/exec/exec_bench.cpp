// Cost of one run of a child program, and how captured and dropped output scale.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "benchmark/benchmark.h"
#include "exec/exec.h"
#include "knife.h"

namespace {

namespace fs = std::filesystem;

using Knife = bench::KnifeOnPath;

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

// A file of `size` bytes for a child to cat, so that the child writes in large pieces and the
// pipe, not the writer, sets the pace.
class Payload {
 public:
  explicit Payload(long size)
      : path_((fs::temp_directory_path() / ("exec_bench." + std::to_string(::getpid()))).string()) {
    std::ofstream out(path_, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (long left = size; left > 0; left -= static_cast<long>(block.size())) {
      out.write(block.data(), std::min<long>(left, static_cast<long>(block.size())));
    }
  }
  ~Payload() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_CaptureStdout(benchmark::State& state) {
  Payload payload(state.range(0));
  Knife knife("exec cat " + payload.path() + "\n");
  for (auto _ : state) runOnce(state);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CaptureStdout)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes through standard error, which is read into a fixed buffer and dropped: the pace
// of the pipe itself, for BM_CaptureStdout to be held against. The peak resident size must not
// grow with it.
void BM_DrainStderr(benchmark::State& state) {
  Payload payload(state.range(0));
  Knife knife("cat " + payload.path() + " >&2\nprintf '[]'\n");
  const long before = peakRssKiB();
  for (auto _ : state) runOnce(state);
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(peakRssKiB() - before);
}
BENCHMARK(BM_DrainStderr)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
