#pragma once
// The counters behind heap::allocCounts, for the operator new and delete replacements to bump.

#include <atomic>
#include <cstdint>

namespace heap::internal {

// Constant-initialised, so allocations made before main are counted too.
extern constinit std::atomic<uint64_t> allocs;
extern constinit std::atomic<uint64_t> frees;
extern constinit std::atomic<uint64_t> bytes;
// Set before main by the replacements' object, when it is linked.
extern constinit std::atomic<bool> counting;

}  // namespace heap::internal
