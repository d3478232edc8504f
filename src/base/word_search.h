#pragma once
// Searching bytes eight at a time: one 64-bit word is tested for a byte value, or for bytes below
// a bound, in a few operations, so long runs of ordinary text are crossed a word per step.

#include <bit>
#include <cstdint>
#include <cstring>

namespace base {

static_assert(std::endian::native == std::endian::little, "the lowest flagged byte is the first in memory");

inline constexpr std::uint64_t kByteOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kByteHighs = 0x8080808080808080ull;

// High bit set in each byte of `v` below `n` (n <= 0x80). Bytes above the first flagged one may
// be flagged wrongly by the borrow, so only the lowest flag may be trusted (and whether there is
// one at all).
constexpr std::uint64_t bytesBelow(std::uint64_t v, std::uint8_t n) { return (v - kByteOnes * n) & ~v & kByteHighs; }
constexpr std::uint64_t bytesEqual(std::uint64_t v, std::uint8_t c) { return bytesBelow(v ^ (kByteOnes * c), 1); }

// Index of the lowest flagged byte of a non-zero mask, which is the first of them in memory.
constexpr int firstFlagged(std::uint64_t mask) { return std::countr_zero(mask) / 8; }

// The eight bytes at `p`, whatever its alignment.
inline std::uint64_t loadWord(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace base
