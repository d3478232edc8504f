// Decoding a fleet-sized knife output: throughput, heap allocations per node, and the peak heap
// the decode needs beyond the records it returns.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "exporter/node_decoder.h"
#include "heap/huge_pages.h"
#include "json/syntax.h"
#include "knife.h"

namespace {

// Heap accounting for the replaced global allocation functions below.
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* allocate(std::size_t size) {
  void* p = heap::mallocBlock(size);  // as the exporter's own operator new places blocks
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

void BM_DecodeKnifeOutput(benchmark::State& state) {
  const int kNodes = static_cast<int>(state.range(0));
  const std::string output = bench::knifeOutput(kNodes);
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
    if (err.failed() || list.size() != static_cast<std::size_t>(kNodes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(list.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
  state.counters["input_bytes"] = static_cast<double>(output.size());
  state.counters["allocs_per_node"] = static_cast<double>(allocs) / kNodes;
  state.counters["record_bytes"] = static_cast<double>(records);
  state.counters["peak_extra_bytes"] = static_cast<double>(peakExtra);
}
BENCHMARK(BM_DecodeKnifeOutput)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The same output fed as the pipe delivers it, in reads of up to 1 MiB, with what has been
// used up let go after each: the whole output is never held. Argument 1: the decoder expects as
// many nodes as there are, as a refresh after the first does; 0: it does not, as at start.
void BM_DecodeKnifeOutputInPieces(benchmark::State& state) {
  const int kNodes = static_cast<int>(state.range(0));
  const std::string output = bench::knifeOutput(kNodes);
  constexpr std::size_t kRead = 1 << 20;
  std::size_t mostHeld = 0;
  for (auto _ : state) {
    std::vector<exporter::ChefNodeStatus> list;
    exporter::NodeListDecoder decoder(list, state.range(1) ? static_cast<std::size_t>(kNodes) : 0);
    std::string held;
    for (std::size_t at = 0; at < output.size(); at += kRead) {
      held.append(output, at, kRead);
      mostHeld = std::max(mostHeld, held.size());
      held.erase(0, decoder.feed(held));
    }
    base::Error err = decoder.finish(held);
    if (err.failed() || list.size() != static_cast<std::size_t>(kNodes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(list.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
  state.counters["most_text_held"] = static_cast<double>(mostHeld);
}
BENCHMARK(BM_DecodeKnifeOutputInPieces)->ArgsProduct({{10'000, 100'000}, {0, 1}})->Unit(benchmark::kMillisecond);

// The grammar check alone: the first of the decode's two passes.
void BM_CheckSyntax(benchmark::State& state) {
  const std::string output = bench::knifeOutput(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::checkSyntax(output));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_CheckSyntax)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A member the record ignores, nested a million deep.
void BM_DeepIgnoredMember(benchmark::State& state) {
  const std::string output = "[{\"x\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}]";
  std::size_t peakExtra = 0;
  for (auto _ : state) {
    std::vector<exporter::ChefNodeStatus> list;
    peakBytes.store(liveBytes.load());
    if (exporter::decodeNodeList(output, list).failed()) state.SkipWithError("decode failed");
    peakExtra = peakBytes.load() - liveBytes.load();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
  state.counters["peak_extra_bytes"] = static_cast<double>(peakExtra);
}
BENCHMARK(BM_DeepIgnoredMember)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
