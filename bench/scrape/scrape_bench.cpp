// A whole scrape of a registry holding one node family of N series (gathering, ordering and
// rendering, plain and gzip), gathering alone, and ranking hostile Accept headers of growing
// length, which must stay O(n log n).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "metrics/gauge.h"
#include "metrics/registry.h"
#include "scrape/handler.h"
#include "scrape/negotiate.h"

#include "null_reply.h"

namespace {

std::shared_ptr<metrics::SeriesFamily> nodes(int n) {
  auto f = std::make_shared<metrics::SeriesFamily>(
      metrics::MetricType::GAUGE, "chef_last_successful_run", "Unix time of the last successful Chef run.",
      std::vector<std::string>{"client", "ip", "platform", "platform_version"});
  // Inserted in reverse so that gathering has sorting to do.
  for (int i = n - 1; i >= 0; --i) {
    f->getOrCreate({{"client", "node-" + std::to_string(i) + ".example.com"},
                    {"ip", "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                               std::to_string(i % 256)},
                    {"platform", "ubuntu"},
                    {"platform_version", "22.04"}})
        .value()
        ->set(1.7e9 + i);
  }
  return f;
}

void BM_Scrape(benchmark::State& state, const char* acceptEncoding) {
  metrics::Registry registry;
  // If registration fails, the run is marked skipped with the error "register".
  if (registry.registerCollector(nodes(static_cast<int>(state.range(0)))).failed()) state.SkipWithError("register");
  auto handler = scrape::makeMetricsHandler(registry);
  http::Request req;
  // BENCHMARK_CAPTURE passes this value: "" for the plain run and "gzip" for the compressed one,
  // so the two runs differ only in how the handler encodes its body.
  req.headers = {{"Accept-Encoding", acceptEncoding}};
  size_t bytes = 0;
  for (auto _ : state) {
    // Each iteration gets a new NullReply, so `bytes` counts one scrape's body and not a running
    // total. The last scrape's size becomes the body_bytes counter.
    NullReply reply;
    handler(req, reply);
    bytes = reply.bytes;
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  // kIsRate divides range × iterations by the elapsed time. For example, 10000 series at 5 ms per
  // scrape gives 2,000,000 series/s.
  state.counters["series/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Scrape, plain, "")->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scrape, gzip, "gzip")->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Gather(benchmark::State& state) {
  metrics::Registry registry;
  if (registry.registerCollector(nodes(static_cast<int>(state.range(0)))).failed()) state.SkipWithError("register");
  // DoNotOptimize keeps the gathered result alive, so the gathering is not optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(registry.gather());
  state.counters["series/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Gather)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_NegotiateLongAccept(benchmark::State& state) {
  std::string accept;
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (i) accept += ',';
    accept += i % 3 == 0 ? "*/*;q=0." : i % 3 == 1 ? "a/*;q=0." : "a/b;q=0.";
    accept += std::to_string(i % 10);
  }
  for (auto _ : state) benchmark::DoNotOptimize(scrape::negotiate(accept));
  state.SetComplexityN(state.range(0));
}
// Multiplier 8 gives sizes 8, 64, 512, 4096, 32768 and 262144. The library fits the times against
// n log n.
BENCHMARK(BM_NegotiateLongAccept)->RangeMultiplier(8)->Range(8, 1 << 18)->Complexity(benchmark::oNLogN);

}  // namespace

BENCHMARK_MAIN();
