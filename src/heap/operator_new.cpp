// Global operator new and delete that count calls and bytes on their way to malloc and free, and
// place blocks of a huge page or more on huge pages (heap::mallocBlock). Every form is replaced,
// so that no allocation escapes the count through a library default.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "heap/huge_pages.h"
#include "heap/internal/counts.h"

namespace {

using heap::internal::allocs;
using heap::internal::bytes;
using heap::internal::frees;

// Tells heap::allocCountsKept that the counts are kept, during static initialisation.
[[maybe_unused]] const bool kCounting = (heap::internal::counting.store(true), true);

void* allocate(std::size_t size, std::size_t align, bool mayThrow) {
  if (size == 0) size = 1;
  for (;;) {
    // A size that cannot be rounded up fails like one malloc refuses: aligned_alloc(…, 0) would
    // hand out a minimal block where the caller asked for nearly all of memory.
    void* p = nullptr;
    if (align <= alignof(std::max_align_t) || (size >= heap::kHugePage && align <= heap::kHugePage)) {
      p = heap::mallocBlock(size);
    } else if (std::size_t rounded = heap::roundUp(size, align)) {
      // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): this is operator new itself
      p = std::aligned_alloc(align, rounded);
    }
    if (p) {
      allocs.fetch_add(1, std::memory_order_relaxed);
      bytes.fetch_add(size, std::memory_order_relaxed);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (!handler) {
      if (mayThrow) throw std::bad_alloc();
      return nullptr;
    }
    handler();
  }
}

void release(void* p) noexcept {
  if (!p) return;
  frees.fetch_add(1, std::memory_order_relaxed);
  // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory): operator delete itself
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0, true); }
void* operator new[](std::size_t n) { return allocate(n, 0, true); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a), true); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a), true); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, 0, true);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, static_cast<std::size_t>(a), true);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
  return operator new(n, a, t);
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
