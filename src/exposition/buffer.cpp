/*
 * Reallocates to the largest of the needed size, twice the old capacity, and 4096 bytes, copying
 * only the committed bytes.
 */
#include "exposition/buffer.h"

#include <algorithm>
#include <cstring>

namespace exposition {

void Buffer::grow(size_t n) {
  const size_t capacity = std::max({size_ + n, capacity_ * 2, size_t{4096}});
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

}  // namespace exposition
