#include <gtest/gtest.h>

#include <memory>
#include <new>

#include "collectors/alloc_counts.h"
#include "collectors/runtime_collector.h"

namespace collectors {
namespace {

struct alignas(64) Wide {
  char bytes[64];
};

// Keeps the compiler from eliding a new/delete pair.
template <class T>
T* escape(T* p) {
  asm volatile("" : : "g"(p) : "memory");
  return p;
}

TEST(AllocCounting, CountsEveryFormOfNewAndDelete) {
  ASSERT_TRUE(allocCountingLinked());
  struct Case {
    const char* what;
    void (*run)();
    uint64_t minBytes;
  } cases[] = {
      {"new and delete", [] { delete escape(new long(1)); }, sizeof(long)},
      {"array", [] { delete[] escape(new char[100]); }, 100},
      {"over-aligned", [] { delete escape(new Wide{}); }, sizeof(Wide)},
      {"over-aligned array", [] { delete[] escape(new Wide[3]); }, 3 * sizeof(Wide)},
      {"nothrow", [] { delete escape(new (std::nothrow) int(1)); }, sizeof(int)},
      {"library allocation", [] { escape(std::make_shared<std::string>(200, 'x').get()); }, 200},
  };
  for (const auto& c : cases) {
    AllocCounts before = allocCounts();
    c.run();
    AllocCounts after = allocCounts();
    EXPECT_GE(after.allocs - before.allocs, 1u) << c.what;
    EXPECT_GE(after.frees - before.frees, 1u) << c.what;
    EXPECT_GE(after.bytes - before.bytes, c.minBytes) << c.what;
  }
}

TEST(AllocCounting, FeedsTheRuntimeFigures) {
  RuntimeCollector c;
  AllocCounts before = allocCounts();
  std::optional<double> mallocs, frees, objects;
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
