#include "heap/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace heap {
namespace {

// Marks the whole huge pages of the aligned block [p, p + size): a hint, so without huge pages
// the block still works.
void markWholePages(void* p, std::size_t size) { ::madvise(p, size / kHugePage * kHugePage, MADV_HUGEPAGE); }

// A private anonymous mapping of `size` bytes (a multiple of kHugePage) that starts on a kHugePage
// boundary, marked.
char* mapAligned(std::size_t size) {
  if (size > SIZE_MAX - kHugePage) throw std::bad_alloc();
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  auto aligned = roundUp(start, kHugePage);
  if (aligned > start) ::munmap(raw, aligned - start);
  std::size_t tail = start + size + kHugePage - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  char* p = reinterpret_cast<char*>(aligned);
  markWholePages(p, size);
  return p;
}

}  // namespace

std::size_t roundUp(std::size_t n, std::size_t to) { return n > SIZE_MAX - (to - 1) ? 0 : (n + to - 1) / to * to; }

void* mallocBlock(std::size_t size) {
  // The raw block behind operator new: no owner type can sit below it.
  // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
  if (size < kHugePage) return std::malloc(size == 0 ? 1 : size);
  std::size_t rounded = roundUp(size, kHugePage);
  if (rounded == 0) return nullptr;
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p) markWholePages(p, size);
  return p;
}

HugeMapping::HugeMapping(HugeMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HugeMapping& HugeMapping::operator=(HugeMapping&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HugeMapping::~HugeMapping() { release(); }

void HugeMapping::release() noexcept {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

void HugeMapping::grow(std::size_t size, std::size_t keep) {
  if (size <= size_) return;
  std::size_t want = roundUp(size, kHugePage);
  if (want == 0) throw std::bad_alloc();
  std::size_t grown = size_ > SIZE_MAX / 2 || size_ * 2 < want ? want : size_ * 2;
  char* fresh = mapAligned(grown);
  if (data_) {
    // Moves the filled pages into the head of the new mapping: page tables change hands, no
    // byte is copied, and huge pages stay whole since both ends are aligned.
    void* moved = ::mremap(data_, size_, size_, MREMAP_MAYMOVE | MREMAP_FIXED, fresh);
    if (moved == MAP_FAILED) {
      std::memcpy(fresh, data_, keep);
      ::munmap(data_, size_);
    }
  }
  data_ = fresh;
  size_ = grown;
}

}  // namespace heap
