#pragma once
// Hexadecimal digits in protocol and diagnostic text: lower case unless a format asks for upper.

#include <cstdint>
#include <string>

namespace base {

inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Appends the low `digits` hexadecimal digits of `v`, most significant first, zeros included.
inline void appendHex(std::string& out, std::uint32_t v, int digits, const char (&table)[17] = kHexDigits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += table[(v >> shift) & 0xF];
}

// The value of one hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base
