#include "exec/capture.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace exec {

Capture::Capture(Capture&& other) noexcept : memory_(std::move(other.memory_)), size_(std::exchange(other.size_, 0)) {}

Capture& Capture::operator=(Capture&& other) noexcept {
  if (this != &other) {
    memory_ = std::move(other.memory_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Capture::reserveMore(std::size_t n) {
  if (memory_.size() - size_ >= n) return;
  if (n > SIZE_MAX - size_) throw std::bad_alloc();
  memory_.grow(size_ + n, size_);
}

void Capture::append(std::string_view bytes) {
  if (bytes.empty()) return;
  reserveMore(bytes.size());
  std::memcpy(free(), bytes.data(), bytes.size());
  commit(bytes.size());
}

void Capture::dropFront(std::size_t n) {
  if (n == 0) return;
  // What is left is what the caller could not use yet, a part of one read, so the move is short.
  std::memmove(memory_.data(), memory_.data() + n, size_ - n);
  size_ -= n;
}

}  // namespace exec
