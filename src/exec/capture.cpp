#include "exec/capture.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "base/huge_pages.h"

namespace exec {
namespace {

// Page faults are what a fresh buffer costs most, and a huge page takes one fault where 512
// pages took 512.
constexpr std::size_t kHuge = base::kHugePage;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// A private anonymous mapping of `size` bytes (a multiple of kHuge) that starts on a kHuge
// boundary, marked for huge pages.
char* mapAligned(std::size_t size) {
  void* raw = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  auto aligned = roundUp(start, kHuge);
  if (aligned > start) ::munmap(raw, aligned - start);
  std::size_t tail = start + size + kHuge - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  char* p = reinterpret_cast<char*>(aligned);
  ::madvise(p, size, MADV_HUGEPAGE);  // a hint: without huge pages the buffer still works
  return p;
}

}  // namespace

Capture::Capture(Capture&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Capture& Capture::operator=(Capture&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Capture::~Capture() { release(); }

void Capture::release() noexcept {
  if (data_) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void Capture::reserveMore(std::size_t n) {
  if (capacity_ - size_ >= n) return;
  std::size_t want = roundUp(size_ + n, kHuge);
  std::size_t grown = capacity_ * 2 > want ? capacity_ * 2 : want;
  char* fresh = mapAligned(grown);
  if (data_) {
    // Moves the filled pages into the head of the new mapping: page tables change hands, no
    // byte is copied, and huge pages stay whole since both ends are aligned.
    void* moved = ::mremap(data_, capacity_, capacity_, MREMAP_MAYMOVE | MREMAP_FIXED, fresh);
    if (moved == MAP_FAILED) {
      std::memcpy(fresh, data_, size_);
      ::munmap(data_, capacity_);
    }
  }
  data_ = fresh;
  capacity_ = grown;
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
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

}  // namespace exec
