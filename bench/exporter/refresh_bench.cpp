// One refresh of a fleet-sized node list: knife's output read and decoded (getMetrics), and the
// node family refilled from the list.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "exporter/node_metrics.h"
#include "exporter/node_status.h"
#include "knife.h"
#include "metrics/registry.h"

namespace {

namespace fs = std::filesystem;

// A knife that prints a generated fleet of `nodes` nodes, first on this process's PATH.
class FleetKnife {
 public:
  explicit FleetKnife(int nodes) : knife_("exec cat \"$(dirname \"$0\")/nodes.json\"\n") {
    const std::string path = knife_.dir() + "/nodes.json";
    std::ofstream(path, std::ios::binary) << bench::knifeOutput(nodes);
    bytes_ = static_cast<int64_t>(fs::file_size(path));
  }
  int64_t bytes() const { return bytes_; }

 private:
  bench::KnifeOnPath knife_;
  int64_t bytes_ = 0;
};

void BM_GetMetrics(benchmark::State& state) {
  FleetKnife knife(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto nodes = exporter::getMetrics();
    if (!nodes.ok() || nodes.value().size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("collection failed");
      break;
    }
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(state.iterations() * knife.bytes());
  state.counters["knife_bytes"] = static_cast<double>(knife.bytes());
}
BENCHMARK(BM_GetMetrics)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The refresh's publish step: the reset and the refill of the node family.
void BM_PublishNodeList(benchmark::State& state) {
  FleetKnife knife(static_cast<int>(state.range(0)));
  auto nodes = exporter::getMetrics();
  if (!nodes.ok()) {
    state.SkipWithError("collection failed");
    return;
  }
  static metrics::Registry registry;
  static const bool created = !exporter::createNodeFamilies(registry).failed();
  if (!created) state.SkipWithError("families not created");
  for (auto _ : state) {
    exporter::nodeStatus->reset();
    exporter::updatePrometheusMetrics(nodes.value());
  }
}
BENCHMARK(BM_PublishNodeList)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
