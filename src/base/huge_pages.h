#pragma once
// Blocks of memory large enough for transparent huge pages, from malloc.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace base {

// The transparent huge page size on x86-64 and arm64 with 4 KiB pages.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// malloc's block of `size` bytes, or null. A block of a huge page or more is aligned to one and
// its whole huge pages are marked for transparent huge pages: such blocks are the large arrays of
// a refresh and a rendering, new memory filled once, where a fault per 4 KiB page costs more than
// the filling on virtualised hosts and one fault per 2 MiB does not. The partial last page keeps
// small pages, so the block holds no more memory than unmarked; where the system gives no huge
// pages the mark changes nothing. Null also when `size` is too large to round up to whole huge
// pages. Freed with std::free.
inline void* mallocBlock(std::size_t size) {
  if (size < kHugePage) return std::malloc(size == 0 ? 1 : size);
  if (size > SIZE_MAX - (kHugePage - 1)) return nullptr;
  void* p = std::aligned_alloc(kHugePage, (size + kHugePage - 1) / kHugePage * kHugePage);
  if (p) ::madvise(p, size / kHugePage * kHugePage, MADV_HUGEPAGE);
  return p;
}

}  // namespace base
