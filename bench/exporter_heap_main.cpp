// The main of the benchmarks whose figures depend on the heap: it is laid out as the exporter lays
// it out, before any thread, and the binary links the exporter's own operator new.

#include <benchmark/benchmark.h>

#include "heap/heap.h"

int main(int argc, char** argv) {
  heap::configure();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
