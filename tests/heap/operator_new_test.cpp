#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "heap/heap.h"
#include "heap/huge_pages.h"

namespace heap {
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

TEST(OperatorNew, CountsEveryFormOfNewAndDelete) {
  ASSERT_TRUE(allocCountsKept());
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

TEST(OperatorNew, PlacesBlocksOfAHugePageOrMoreOnHugePageBoundaries) {
  for (std::size_t size : {kHugePage, 3 * kHugePage + 100}) {
    char* p = escape(new char[size]);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kHugePage, 0u) << size;
    delete[] p;
  }
}

// Sizes whose rounding up to the block's alignment does not fit in a size_t: the allocation must
// fail, never hand out a small block. Read through a volatile so the compiler cannot fold a call
// away or warn at build time.
TEST(OperatorNew, SizesThatCannotBeRoundedUpFail) {
  ASSERT_TRUE(allocCountsKept());
  volatile std::size_t max = SIZE_MAX;
  const std::size_t nearMax = max - (std::size_t{2} << 20) + 2;  // the last huge page wraps
  const auto a64 = std::align_val_t{64};
  const auto a4m = std::align_val_t{std::size_t{4} << 20};  // beyond a huge page
  struct Case {
    const char* what;
    void* (*run)(std::size_t);
    std::size_t size;
  } throwing[] = {
      {"plain", [](std::size_t n) { return operator new(n); }, max},
      {"plain, last huge page", [](std::size_t n) { return operator new(n); }, nearMax},
      {"array", [](std::size_t n) { return operator new[](n); }, max},
      {"aligned", [](std::size_t n) { return operator new(n, std::align_val_t{64}); }, max - 100},
      {"aligned array", [](std::size_t n) { return operator new[](n, std::align_val_t{64}); }, max - 100},
      {"aligned beyond a huge page",
       [](std::size_t n) { return operator new(n, std::align_val_t{std::size_t{4} << 20}); }, max - 1},
  };
  for (const auto& c : throwing) {
    void* p = nullptr;
    EXPECT_THROW(p = escape(c.run(c.size)), std::bad_alloc) << c.what;
    operator delete(p);
  }
  const struct {
    const char* what;
    void* p;
  } nulls[] = {
      {"nothrow", escape(operator new(max, std::nothrow))},
      {"nothrow array", escape(operator new[](nearMax, std::nothrow))},
      {"aligned nothrow", escape(operator new(max - 100, a64, std::nothrow))},
      {"aligned nothrow array", escape(operator new[](max - 1, a4m, std::nothrow))},
  };
  for (const auto& c : nulls) EXPECT_EQ(c.p, nullptr) << c.what;

  // An element count whose bytes overflow: the new-expression asks operator new[] for SIZE_MAX
  // and relies on it throwing, or the constructor loop would run past a tiny block.
  struct Counted {
    int v = 1;
    ~Counted() { v = 0; }
  };
  volatile std::size_t count = max / sizeof(Counted);
  Counted* array = nullptr;
  EXPECT_THROW(array = escape(new Counted[count]), std::bad_alloc);
  delete[] array;
}

}  // namespace
}  // namespace heap
