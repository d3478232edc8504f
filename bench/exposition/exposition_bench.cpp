// Rendering one node family of 10,000 series with the four node labels, in each format, and how
// many heap allocations each series costs once the encoder's buffer is warm.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "exposition/encoder.h"

namespace {

std::atomic<size_t> allocations{0};

}  // namespace

// Every allocation of the binary passes through here so the benchmark can count them. The
// replacements pair malloc with free themselves, which the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

namespace pb = metrics::pb;

constexpr int kSeries = 10000;

const pb::MetricFamily& nodeFamily() {
  static const pb::MetricFamily family = [] {
    const char* platforms[][2] = {
        {"ubuntu", "22.04"}, {"debian", "12.5"}, {"centos", "7.9.2009"}, {"windows", "10.0.17763"}};
    pb::MetricFamily f{
        "chef_last_successful_run", "Unix time of the last successful chef-client run.", pb::MetricType::GAUGE, {}};
    for (int i = 0; i < kSeries; ++i) {
      pb::Metric m;
      const auto& p = platforms[i % 4];
      m.label = {{"client", "node-" + std::to_string(i) + ".dc1.example.org"},
                 {"ip", "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                            std::to_string(i % 256)},
                 {"platform", p[0]},
                 {"platform_version", p[1]}};
      m.gauge = pb::Gauge{1700000000.0 + i * 1.37};
      f.metric.push_back(std::move(m));
    }
    return f;
  }();
  return family;
}

class DiscardWriter final : public base::Writer {
 public:
  base::Error write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    written += bytes.size();
    return {};
  }
  size_t written = 0;
};

void BM_Encode(benchmark::State& state, exposition::Format format) {
  const auto& family = nodeFamily();
  DiscardWriter out;
  exposition::Encoder encoder(out, format);
  if (encoder.encode(family).failed()) state.SkipWithError("encode failed");  // warms the buffer
  for (auto _ : state) {
    if (encoder.encode(family).failed()) state.SkipWithError("encode failed");
  }
  state.SetItemsProcessed(state.iterations() * kSeries);
  state.SetBytesProcessed(static_cast<int64_t>(out.written));

  // Counted over one more rendering alone, so that the framework's own allocations stay out.
  const size_t before = allocations.load();
  if (encoder.encode(family).failed()) state.SkipWithError("encode failed");
  state.counters["allocs_per_series"] = static_cast<double>(allocations.load() - before) / kSeries;
}

BENCHMARK_CAPTURE(BM_Encode, text, exposition::Format::kText)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encode, delimited, exposition::Format::kProtoDelimited)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encode, proto_text, exposition::Format::kProtoText)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encode, compact_text, exposition::Format::kProtoCompactText)->Unit(benchmark::kMicrosecond);

void BM_Number(benchmark::State& state) {
  std::string out;
  double x = 1700000000.0;
  for (auto _ : state) {
    out.clear();
    exposition::appendNumber(out, x);
    x += 1.37;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Number);

}  // namespace

BENCHMARK_MAIN();
