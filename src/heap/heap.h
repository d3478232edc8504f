#pragma once
// The process's heap policy: malloc's layout, handing freed memory back to the system, and the
// counts of the global operator new and delete. The replacements of those operators, which count
// and place blocks of a huge page or more on huge pages (heap/huge_pages.h), are the object
// library dravo_heap_new: only a binary that links it has them, so the other tests keep the
// sanitizer's own operators.

#include <cstdint>

namespace heap {

// Settles malloc's layout; called once at start, before any thread. Threads share a few arenas
// instead of filling one each: a scrape's memory is freed into a pool the next scrape reuses, the
// trims can hand it back, and reading the statistics walks few. Blocks of a huge page or more are
// mapped on their own.
void configure();

// Hands malloc's free memory back to the system.
void trim();

struct AllocCounts {
  uint64_t allocs = 0;  // successful operator new calls
  uint64_t frees = 0;   // operator delete calls on a non-null pointer
  uint64_t bytes = 0;   // bytes asked of operator new, ever
};

// Whether this binary links the counting replacements; without them the counts stay 0.
bool allocCountsKept() noexcept;
AllocCounts allocCounts() noexcept;

}  // namespace heap
