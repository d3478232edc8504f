#pragma once
// Memory in transparent huge pages: blocks that start on a huge-page boundary and whose whole
// huge pages are marked for them. Such blocks are the large arrays of a refresh and a rendering,
// and the capture of knife's output: new memory filled once, where a fault per 4 KiB page costs
// more than the filling on virtualised hosts and one fault per 2 MiB does not.
//
// The price: the kernel backs a marked page whole, so touching one byte of it can commit all
// 2 MiB where small pages would commit 4 KiB (50 blocks with one byte written in each took about
// 100 MB). That is why only blocks that are filled, not merely reserved, belong here.

#include <cstddef>

namespace heap {

// The transparent huge page size on x86-64 and arm64 with 4 KiB pages.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// `n` rounded up to a multiple of `to` (a power of two), or 0 when that does not fit in a size_t.
std::size_t roundUp(std::size_t n, std::size_t to);

// malloc's block of `size` bytes, or null; freed with std::free. A block of a huge page or more
// is aligned to one and its whole huge pages are marked; the partial last page keeps small pages,
// so it commits only what is touched.
// With the heap configured (heap::configure) malloc maps such a block on its own, so freeing it
// unmaps it. Null also when `size` is too large to round up to whole huge pages.
void* mallocBlock(std::size_t size);

// A private anonymous mapping of whole huge pages, aligned to one and marked, that grows by moving
// the pages already filled instead of copying them.
class HugeMapping {
 public:
  HugeMapping() = default;
  HugeMapping(HugeMapping&& other) noexcept;
  HugeMapping& operator=(HugeMapping&& other) noexcept;
  HugeMapping(const HugeMapping&) = delete;
  HugeMapping& operator=(const HugeMapping&) = delete;
  ~HugeMapping();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // At least `size` bytes, the first `keep` of them kept; throws std::bad_alloc when the memory
  // cannot be had. Never shrinks.
  void grow(std::size_t size, std::size_t keep);

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace heap
