#include "heap/heap.h"

#include <malloc.h>

#include "heap/huge_pages.h"
#include "heap/internal/counts.h"

namespace heap {

namespace internal {
constinit std::atomic<uint64_t> allocs{0};
constinit std::atomic<uint64_t> frees{0};
constinit std::atomic<uint64_t> bytes{0};
constinit std::atomic<bool> counting{false};
}  // namespace internal

void configure() {
  ::mallopt(M_ARENA_MAX, 4);
  // Blocks given huge pages (mallocBlock) always get a mapping of their own, so they go back to
  // the system when freed and no huge page is left in the arenas for small blocks to fill. A
  // fixed threshold also stops malloc raising it after each large free.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHugePage));
}

void trim() { ::malloc_trim(0); }

bool allocCountsKept() noexcept { return internal::counting.load(std::memory_order_relaxed); }

AllocCounts allocCounts() noexcept {
  return {internal::allocs.load(std::memory_order_relaxed), internal::frees.load(std::memory_order_relaxed),
          internal::bytes.load(std::memory_order_relaxed)};
}

}  // namespace heap
