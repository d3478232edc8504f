/*
 * Field lookup and canonical header-name casing for Request.
 */
#include "http/request.h"

#include "base/ascii.h"
#include "http/internal/request_parser.h"

namespace http {

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The match is exact and case-sensitive, so `name` must be given in canonical case.
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string canonicalHeaderName(std::string_view name) {
  for (unsigned char c : name) {
    if (!internal::isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  // Upper case at the start and after each '-': "x-FORWARDED-for" becomes "X-Forwarded-For".
  for (char& c : out) {
    c = upper ? base::toUpperAscii(c) : base::toLowerAscii(c);
    upper = c == '-';
  }
  return out;
}

}  // namespace http
