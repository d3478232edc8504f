#include "exposition/number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace exposition {

void appendShortest(std::string& out, double x) {
  // to_chars without a precision yields the shortest digits that round-trip, nearest to x among
  // equals, already in the scientific layout we want outside the plain range.
  char sci[32];
  const char* const end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;

  const char* const e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
  int exponent = 0;
  std::from_chars(e + 2, end, exponent);
  if (e[1] == '-') exponent = -exponent;

  if (exponent < -4 || exponent >= 6) {
    out.append(sci, static_cast<size_t>(end - sci));
    return;
  }

  // Plain layout: gather d1..dn without the point, then place it.
  char digits[20];
  int n = 0;
  digits[n++] = *p;
  for (const char* q = p + 2; q < e; ++q) digits[n++] = *q;

  char plain[32];
  char* w = plain;
  if (negative) *w++ = '-';
  if (exponent >= 0) {
    const int whole = exponent + 1;
    for (int i = 0; i < whole; ++i) *w++ = i < n ? digits[i] : '0';
    if (n > whole) {
      *w++ = '.';
      for (int i = whole; i < n; ++i) *w++ = digits[i];
    }
  } else {
    *w++ = '0';
    *w++ = '.';
    for (int i = 0; i < -exponent - 1; ++i) *w++ = '0';
    for (int i = 0; i < n; ++i) *w++ = digits[i];
  }
  out.append(plain, static_cast<size_t>(w - plain));
}

void appendNumber(std::string& out, double x) {
  if (x == 1) {
    out += '1';
  } else if (x == 0) {
    out += '0';
  } else if (x == -1) {
    out.append("-1", 2);
  } else if (std::isnan(x)) {
    out.append("NaN", 3);
  } else if (x > std::numeric_limits<double>::max()) {
    out.append("+Inf", 4);
  } else if (x < -std::numeric_limits<double>::max()) {
    out.append("-Inf", 4);
  } else {
    appendShortest(out, x);
  }
}

}  // namespace exposition
