// Global operator new and delete that count calls and bytes on their way to malloc and free.
// Every form is replaced, so that no allocation escapes the count through a library default.
// Large blocks are given huge pages on the way (base::mallocBlock).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "base/huge_pages.h"
#include "collectors/alloc_counts.h"

namespace {

// Constant-initialised, so allocations made before main are counted too.
std::atomic<uint64_t> gAllocs{0};
std::atomic<uint64_t> gFrees{0};
std::atomic<uint64_t> gBytes{0};

// `n` rounded up to a multiple of `to` (a power of two), or 0 when that does not fit in a size_t.
std::size_t roundUp(std::size_t n, std::size_t to) { return n > SIZE_MAX - (to - 1) ? 0 : (n + to - 1) / to * to; }

void* allocate(std::size_t size, std::size_t align, bool mayThrow) {
  if (size == 0) size = 1;
  for (;;) {
    // A size that cannot be rounded up fails like one malloc refuses: aligned_alloc(…, 0) would
    // hand out a minimal block where the caller asked for nearly all of memory.
    void* p = nullptr;
    if (align <= alignof(std::max_align_t) || (size >= base::kHugePage && align <= base::kHugePage)) {
      p = base::mallocBlock(size);
    } else if (std::size_t rounded = roundUp(size, align)) {
      p = std::aligned_alloc(align, rounded);
    }
    if (p) {
      gAllocs.fetch_add(1, std::memory_order_relaxed);
      gBytes.fetch_add(size, std::memory_order_relaxed);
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
  gFrees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace collectors {
AllocCounts allocCounts() noexcept {
  return {gAllocs.load(std::memory_order_relaxed), gFrees.load(std::memory_order_relaxed),
          gBytes.load(std::memory_order_relaxed)};
}
}  // namespace collectors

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
