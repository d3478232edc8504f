#include "flags/quote.h"

#include "base/hex.h"
#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace flags {
namespace {

#include "flags/printable_ranges.inc"

template <class T>
bool inRanges(std::span<const T[2]> ranges, char32_t cp) {
  // The first range whose end is not below cp is the only one that can hold it.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), cp, [](const T(&r)[2], char32_t c) { return r[1] < c; });
  return it != ranges.end() && (*it)[0] <= cp;
}

// Decodes one well-formed UTF-8 sequence at the front of `s` (shortest form, no surrogates, at
// most U+10FFFF). Returns its length and sets `cp`, or returns 0 when the first byte does not
// begin one.
size_t decodeUtf8(std::string_view s, char32_t& cp) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  const size_t n = base::utf8SequenceLength(s);
  if (n == 0) return 0;
  cp = static_cast<unsigned char>(s[0]) & kLeadBits[n];
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return n;
}

}  // namespace

bool isPrintable(char32_t cp) {
  if (cp < 0x10000) return !inRanges<uint16_t>(kNonPrintableBmp, cp);
  return cp <= 0x10FFFF && !inRanges<uint32_t>(kNonPrintableAstral, cp);
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t cp = 0;
    size_t n = decodeUtf8(text, cp);
    if (n == 0) {
      out += "\\x";
      base::appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20) {
          out += "\\x";
          base::appendHex(out, cp, 2);
        } else if (isPrintable(cp)) {
          out.append(text.data(), n);
        } else if (cp < 0x10000) {
          out += "\\u";
          base::appendHex(out, cp, 4);
        } else {
          out += "\\U";
          base::appendHex(out, cp, 8);
        }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace flags
