#pragma once
// A growable byte buffer for renderers that know an upper bound of what they are about to write:
// they ask for room once and then write through a plain pointer, with no check per byte.

#include <cstddef>
#include <memory>
#include <string_view>

namespace exposition {

class Buffer {
 public:
  // Room for at least `n` more bytes; write them from the returned pointer, then commit.
  char* room(size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  void commit(const char* end) { size_ = static_cast<size_t>(end - data_.get()); }

  void clear() { size_ = 0; }  // keeps the capacity for the next rendering
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  void grow(size_t n);

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace exposition
