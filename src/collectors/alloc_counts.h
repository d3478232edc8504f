#pragma once
// Counts of the global operator new and delete. They exist only in a binary that links the
// counting replacements (target dravo_alloc_counting); elsewhere allocCounts is a null weak symbol.

#include <cstdint>

namespace collectors {

struct AllocCounts {
  uint64_t allocs = 0;  // successful operator new calls
  uint64_t frees = 0;   // operator delete calls on a non-null pointer
  uint64_t bytes = 0;   // bytes asked of operator new, ever
};

[[gnu::weak]] AllocCounts allocCounts() noexcept;

inline bool allocCountingLinked() { return &allocCounts != nullptr; }

}  // namespace collectors
