// Decoding a fleet-sized knife output: throughput, heap allocations per node, and the peak heap
// the decode needs beyond the records it returns.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "exporter/node_decoder.h"
#include "json/syntax.h"

namespace {

// Heap accounting for the replaced global allocation functions below.
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t live = liveBytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = peakBytes.load(std::memory_order_relaxed);
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) {
  if (!p) return;
  liveBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

// The shape `knife status --format json` prints: pretty, one object per node, with members the
// exporter ignores next to those it reads.
std::string knifeOutput(int nodes) {
  std::string out = "[\n";
  for (int i = 0; i < nodes; ++i) {
    std::string n = std::to_string(100000 + i).substr(1);
    std::string name = "node-" + n + ".dc" + std::to_string(i % 4) + ".example.com";
    out += "  {\n";
    out += "    \"name\": \"" + name + "\",\n";
    out += "    \"chef_environment\": \"" + std::string(i % 3 ? "production" : "staging") + "\",\n";
    out += "    \"ip\": \"10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256) + "\",\n";
    out += "    \"ohai_time\": 17000" + std::to_string(10000 + i) + "." + std::to_string(123456 + i * 7) + ",\n";
    out += "    \"platform\": \"ubuntu\",\n";
    out += "    \"platform_version\": \"22.04\",\n";
    out += "    \"fqdn\": \"" + name + "\",\n";
    out += "    \"uptime\": \"" + std::to_string(i % 90) + " days 03 hours 44 minutes 10 seconds\",\n";
    out += "    \"run_list\": [\n";
    out += "      \"role[base]\",\n";
    out += "      \"role[webserver]\",\n";
    out += "      \"recipe[nginx::default]\",\n";
    out += "      \"recipe[monitoring::agent]\",\n";
    out += "      \"recipe[security::hardening]\"\n";
    out += "    ]\n";
    out += i + 1 < nodes ? "  },\n" : "  }\n";
  }
  out += "]\n";
  return out;
}

constexpr int kNodes = 10'000;

void BM_DecodeKnifeOutput(benchmark::State& state) {
  const std::string output = knifeOutput(kNodes);
  std::size_t allocs = 0;
  std::size_t peakExtra = 0;
  std::size_t records = 0;
  for (auto _ : state) {
    std::vector<exporter::ChefNodeStatus> list;
    std::size_t before = allocations.load();
    std::size_t base = liveBytes.load();
    peakBytes.store(base);
    base::Error err = exporter::decodeNodeList(output, list);
    allocs = allocations.load() - before;
    records = liveBytes.load() - base;
    peakExtra = peakBytes.load() - liveBytes.load();
    if (err || list.size() != kNodes) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(list.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
  state.counters["input_bytes"] = static_cast<double>(output.size());
  state.counters["allocs_per_node"] = static_cast<double>(allocs) / kNodes;
  state.counters["record_bytes"] = static_cast<double>(records);
  state.counters["peak_extra_bytes"] = static_cast<double>(peakExtra);
}
BENCHMARK(BM_DecodeKnifeOutput)->Unit(benchmark::kMillisecond);

// The grammar check alone: the first of the decode's two passes.
void BM_CheckSyntax(benchmark::State& state) {
  const std::string output = knifeOutput(kNodes);
  for (auto _ : state) benchmark::DoNotOptimize(json::checkSyntax(output));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_CheckSyntax)->Unit(benchmark::kMillisecond);

// A member the record ignores, nested a million deep.
void BM_DeepIgnoredMember(benchmark::State& state) {
  const std::string output = "[{\"x\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}]";
  std::size_t peakExtra = 0;
  for (auto _ : state) {
    std::vector<exporter::ChefNodeStatus> list;
    peakBytes.store(liveBytes.load());
    if (exporter::decodeNodeList(output, list)) state.SkipWithError("decode failed");
    peakExtra = peakBytes.load() - liveBytes.load();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
  state.counters["peak_extra_bytes"] = static_cast<double>(peakExtra);
}
BENCHMARK(BM_DeepIgnoredMember)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
