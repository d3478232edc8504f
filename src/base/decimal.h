#pragma once
// Telling the two ways out of a floating-point range apart in decimal text.

#include <cstdint>
#include <string_view>

namespace base {

// Whether a decimal number that a floating-point type cannot hold is too large for it rather
// than too small. The two are hundreds of decimal orders apart, so the order of its first
// significant digit decides: `number` is read as an optional sign, digits with an optional point
// and fraction, and an optional exponent ("e" or "E", an optional sign, digits), which is what
// std::from_chars and JSON accept.
constexpr bool beyondLargest(std::string_view number) {
  constexpr std::int64_t kCap = 1'000'000'000'000;  // beyond any order a text can reach
  constexpr auto npos = std::string_view::npos;
  if (!number.empty() && (number[0] == '-' || number[0] == '+')) number.remove_prefix(1);
  const size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  const size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  std::int64_t order = 0;  // the value lies in [10^(order-1), 10^order) before the exponent
  if (const size_t first = whole.find_first_not_of('0'); first != npos) {
    order = static_cast<std::int64_t>(whole.size() - first);
  } else if (point != npos) {
    const std::string_view fraction = mantissa.substr(point + 1);
    const size_t nonZero = fraction.find_first_not_of('0');
    order = -static_cast<std::int64_t>(nonZero == npos ? fraction.size() : nonZero);
  }
  if (e != npos) {
    std::string_view digits = number.substr(e + 1);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    std::int64_t exponent = 0;
    for (char c : digits) {
      if (exponent < kCap) exponent = exponent * 10 + (c - '0');
    }
    order += negative ? -exponent : exponent;
  }
  return order > 0;
}

}  // namespace base
