#include "exposition/number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace exposition {

char* writeShortest(char* p, double x) {
  // to_chars without a precision yields the shortest digits that round-trip, nearest to x among
  // equals, already in the scientific layout we want outside the plain range; it goes straight
  // to the output and is laid out again only inside it.
  char* const end = std::to_chars(p, p + kMaxNumberChars, x, std::chars_format::scientific).ptr;

  // The exponent is the last two or three characters, after "e+" or "e-".
  const char* e = end[-4] == 'e' ? end - 4 : end - 5;
  int exponent = 0;
  for (const char* q = e + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
  if (e[1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent >= 6) return end;

  char sci[kMaxNumberChars];
  const auto length = static_cast<size_t>(end - p);
  std::memcpy(sci, p, length);
  e = sci + (e - p);

  // Plain layout: d1, the digits after the point, and the point moved by the exponent.
  const char* d = sci;
  if (*d == '-') *p++ = *d++;
  const char first = *d;
  const char* rest = d + 2;  // after "d1."; empty when there is a single digit
  if (rest > e) rest = e;
  const auto more = static_cast<int>(e - rest);

  if (exponent >= 0) {
    *p++ = first;
    const int whole = exponent;  // digits after d1 before the point
    for (int i = 0; i < whole; ++i) *p++ = i < more ? rest[i] : '0';
    if (more > whole) {
      *p++ = '.';
      for (int i = whole; i < more; ++i) *p++ = rest[i];
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    for (int i = 0; i < -exponent - 1; ++i) *p++ = '0';
    *p++ = first;
    for (int i = 0; i < more; ++i) *p++ = rest[i];
  }
  return p;
}

char* writeNumber(char* p, double x) {
  auto put = [p](const char* text, size_t n) {
    std::memcpy(p, text, n);
    return p + n;
  };
  if (x == 1) return put("1", 1);
  if (x == 0) return put("0", 1);
  if (x == -1) return put("-1", 2);
  if (std::isnan(x)) return put("NaN", 3);
  if (x > std::numeric_limits<double>::max()) return put("+Inf", 4);
  if (x < -std::numeric_limits<double>::max()) return put("-Inf", 4);
  return writeShortest(p, x);
}

void appendNumber(std::string& out, double x) {
  char buf[kMaxNumberChars];
  out.append(buf, static_cast<size_t>(writeNumber(buf, x) - buf));
}

void appendShortest(std::string& out, double x) {
  char buf[kMaxNumberChars];
  out.append(buf, static_cast<size_t>(writeShortest(buf, x) - buf));
}

}  // namespace exposition
