// What a scrape of the node families costs with the registry unchanged between scrapes, at
// fleet sizes, in heap allocations and bytes (counted by the binary's operator new) and in time
// against a memcpy of the uncompressed body measured in the same run; and what a refresh's publish costs,
// with the first scrape after it.
//
//   build/release/bench/exporter/node_scrape_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "exporter/node_metrics.h"
#include "heap/heap.h"
#include "scrape/handler.h"

#include "null_reply.h"

namespace {

struct Fixture {
  metrics::Registry registry;
  http::Handler handler;
  Fixture() {
    if (exporter::createNodeFamilies(registry).failed()) std::abort();
    handler = scrape::makeMetricsHandler(registry);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::vector<exporter::ChefNodeStatus> fleet(int n) {
  static const char* platforms[][2] = {{"ubuntu", "22.04"}, {"debian", "12.5"}, {"centos", "7.9.2009"}};
  std::vector<exporter::ChefNodeStatus> nodes;
  nodes.reserve(static_cast<size_t>(n));
  // Listed in reverse so that the family has ordering to do.
  for (int i = n - 1; i >= 0; --i) {
    const auto& p = platforms[i % 3];
    nodes.push_back(
        {"node-" + std::to_string(i) + ".dc1.example.org", "prod",
         "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
         1.7e9 + i * 1.37, p[0], p[1]});
  }
  return nodes;
}

void publish(const std::vector<exporter::ChefNodeStatus>& nodes) {
  exporter::nodeStatus->reset();
  exporter::updatePrometheusMetrics(nodes);
  exporter::lastChefUpdate->setToCurrentTime();
}

http::Request request(const char* accept, const char* encoding) {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/metrics";
  r.headers = {{"Accept", accept}, {"Accept-Encoding", encoding}};
  return r;
}

// Nanoseconds to memcpy `bytes`, the best of several runs over buffers already touched.
double memcpyNanos(size_t bytes) {
  std::vector<char> from(bytes, 'x'), to(bytes);
  double best = 1e300;
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  return best;
}

constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

void BM_Scrape(benchmark::State& state, const char* accept, const char* encoding) {
  auto& f = fixture();
  publish(fleet(static_cast<int>(state.range(0))));
  auto req = request(accept, encoding);
  NullReply first;  // pays for whatever a first scrape after a publish pays for
  f.handler(req, first);
  NullReply uncompressed;  // the exposition's own size, which the memcpy reference copies
  f.handler(request(accept, ""), uncompressed);

  uint64_t allocs = 0, bytes = 0;
  size_t body = 0;
  double nanos = 0;
  for (auto _ : state) {
    NullReply reply;
    auto before = heap::allocCounts();
    auto t0 = std::chrono::steady_clock::now();
    f.handler(req, reply);
    auto t1 = std::chrono::steady_clock::now();
    auto after = heap::allocCounts();
    nanos += std::chrono::duration<double, std::nano>(t1 - t0).count();
    allocs += after.allocs - before.allocs;
    bytes += after.bytes - before.bytes;
    body = reply.bytes;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs"] = static_cast<double>(allocs) / n;
  state.counters["alloc_KB"] = static_cast<double>(bytes) / n / 1024;
  state.counters["body_KB"] = static_cast<double>(body) / 1024;
  state.counters["x_memcpy"] = nanos / n / memcpyNanos(uncompressed.bytes);
}
BENCHMARK_CAPTURE(BM_Scrape, plain, "", "")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scrape, gzip, "", "gzip")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scrape, delimited, kDelimited, "")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The publish step of a refresh alone (the node list is decoded already), and the bytes per series
// its snapshot holds beside its renderings.
void BM_RefreshPublish(benchmark::State& state) {
  fixture();
  auto nodes = fleet(static_cast<int>(state.range(0)));
  for (auto _ : state) publish(nodes);
  state.counters["nodes/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
  // What the published series hold, and what they would hold as one message per series.
  auto snapshot = exporter::nodeStatus->published();
  auto asMessages = metrics::FamilySnapshot::make(snapshot->desc(), snapshot->copyFamily().metric);
  const auto n = static_cast<double>(snapshot->size());
  state.counters["B/series"] = static_cast<double>(snapshot->seriesBytes()) / n;
  state.counters["B/series_msgs"] = static_cast<double>(asMessages->seriesBytes()) / n;
}
BENCHMARK(BM_RefreshPublish)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The first scrape after a publish, plain then gzip: it pays for the new renderings once.
void BM_FirstScrapeAfterPublish(benchmark::State& state, const char* encoding) {
  auto& f = fixture();
  auto nodes = fleet(static_cast<int>(state.range(0)));
  auto req = request("", encoding);
  for (auto _ : state) {
    state.PauseTiming();
    publish(nodes);
    state.ResumeTiming();
    NullReply reply;
    f.handler(req, reply);
  }
}
BENCHMARK_CAPTURE(BM_FirstScrapeAfterPublish, plain, "")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstScrapeAfterPublish, gzip, "gzip")->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
