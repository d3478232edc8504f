#pragma once
// Word-at-a-time searches inside strings, shared by the grammar check and the reader. Strings are
// most of a node list, so they are crossed eight bytes per step.

#include <bit>
#include <cstdint>
#include <cstring>

namespace json::internal {

static_assert(std::endian::native == std::endian::little, "the lowest flagged byte is found from the low end");

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// High bit set in each byte of `v` below `n` (n <= 0x80). Bytes above the first flagged one may
// be flagged wrongly by the borrow, so only the lowest flag may be trusted.
constexpr std::uint64_t bytesBelow(std::uint64_t v, std::uint8_t n) { return (v - kOnes * n) & ~v & kHighs; }
constexpr std::uint64_t bytesEqual(std::uint64_t v, std::uint8_t c) { return bytesBelow(v ^ (kOnes * c), 1); }

inline std::uint64_t load(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// First byte in [p, end) that is a double quote, a backslash or a control byte; `end` when none.
inline const char* findStringStop(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t v = load(p);
    std::uint64_t m = bytesEqual(v, '"') | bytesEqual(v, '\\') | bytesBelow(v, 0x20);
    if (m) return p + std::countr_zero(m) / 8;
    p += 8;
  }
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    ++p;
  }
  return end;
}

// First double quote or backslash in [p, end) of a checked text; sets `high` when a byte from
// 0x80 up was passed on the way.
inline const char* findQuoteOrEscape(const char* p, const char* end, bool& high) {
  std::uint64_t seen = 0;
  while (end - p >= 8) {
    std::uint64_t v = load(p);
    std::uint64_t m = bytesEqual(v, '"') | bytesEqual(v, '\\');
    if (m) {
      int at = std::countr_zero(m) / 8;
      // Only the bytes before the stop count.
      std::uint64_t before = at == 0 ? 0 : v & (~0ull >> (64 - 8 * at));
      high = high || ((seen | before) & kHighs) != 0;
      return p + at;
    }
    seen |= v;
    p += 8;
  }
  high = high || (seen & kHighs) != 0;
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') return p;
    if (c >= 0x80) high = true;
    ++p;
  }
  return end;
}

}  // namespace json::internal
