#pragma once
// Word-at-a-time searches inside strings, shared by the grammar check and the reader. Strings are
// most of a node list, so they are crossed eight bytes per step.

#include "base/word_search.h"

namespace json::internal {

// First byte in [p, end) that is a double quote, a backslash or a control byte; `end` when none.
inline const char* findStringStop(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t v = base::loadWord(p);
    std::uint64_t m = base::bytesEqual(v, '"') | base::bytesEqual(v, '\\') | base::bytesBelow(v, 0x20);
    if (m) return p + base::firstFlagged(m);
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
    std::uint64_t v = base::loadWord(p);
    std::uint64_t m = base::bytesEqual(v, '"') | base::bytesEqual(v, '\\');
    if (m) {
      int at = base::firstFlagged(m);
      // Only the bytes before the stop count.
      std::uint64_t before = at == 0 ? 0 : v & (~0ull >> (64 - 8 * at));
      high = high || ((seen | before) & base::kByteHighs) != 0;
      return p + at;
    }
    seen |= v;
    p += 8;
  }
  high = high || (seen & base::kByteHighs) != 0;
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') return p;
    if (c >= 0x80) high = true;
    ++p;
  }
  return end;
}

}  // namespace json::internal
