#pragma once
// The growing buffer that a child's standard output is read into. Its memory is a
// heap::HugeMapping, straight from the kernel, and growing moves the pages already filled instead
// of copying them, so a capture of tens of megabytes costs about what reading the pipe costs. A
// reader that uses the output up as it comes lets its front go, and the buffer stays small.

#include <cstddef>
#include <string_view>

#include "heap/huge_pages.h"

namespace exec {

class Capture {
 public:
  Capture() = default;
  Capture(Capture&& other) noexcept;
  Capture& operator=(Capture&& other) noexcept;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string_view view() const { return {memory_.data(), size_}; }
  std::size_t size() const { return size_; }

  // Room for at least `n` more bytes at free(), growing when needed; throws std::bad_alloc when
  // the memory cannot be had.
  void reserveMore(std::size_t n);
  char* free() { return memory_.data() + size_; }
  std::size_t freeSize() const { return memory_.size() - size_; }
  // Counts `n` bytes written at free() as held.
  void commit(std::size_t n) { size_ += n; }

  void append(std::string_view bytes);
  // Lets the first `n` bytes go: what follows them moves to the front.
  void dropFront(std::size_t n);

 private:
  heap::HugeMapping memory_;
  std::size_t size_ = 0;
};

}  // namespace exec
