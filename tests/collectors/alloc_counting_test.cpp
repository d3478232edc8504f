/*
 * Checks that RuntimeCollector's memstats figures follow heap::allocCounts. Mallocs and frees may
 * not fall below the counts read just before collect, heap objects must equal mallocs minus frees,
 * and memStatsJson must carry a "Mallocs" key.
 */
#include <gtest/gtest.h>

#include <optional>

#include "collectors/runtime_collector.h"
#include "heap/heap.h"

namespace collectors {
namespace {

TEST(AllocCounting, FeedsTheRuntimeFigures) {
  RuntimeCollector c;
  heap::AllocCounts before = heap::allocCounts();
  std::optional<double> mallocs, frees, objects;
  // Records only the three samples it looks for by name; others pass.
  c.collect([&](metrics::Sample&& s) {
    if (s.desc->name == "cxx_memstats_mallocs_total") mallocs = s.metric.counter->value;
    if (s.desc->name == "cxx_memstats_frees_total") frees = s.metric.counter->value;
    if (s.desc->name == "cxx_memstats_heap_objects") objects = s.metric.gauge->value;
  });
  ASSERT_TRUE(mallocs && frees && objects);
  EXPECT_GE(*mallocs, static_cast<double>(before.allocs));
  EXPECT_GE(*frees, static_cast<double>(before.frees));
  EXPECT_EQ(*objects, *mallocs - *frees);
  EXPECT_NE(memStatsJson().find("\"Mallocs\":"), std::string::npos);
}

}  // namespace
}  // namespace collectors
