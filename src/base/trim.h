#pragma once
// Trimming protocol text. Each format names its own white space (a header field allows spaces
// and tabs, a media range only spaces), so the set is always the caller's.

#include <string_view>

namespace base {

// `s` without the bytes of `chars` at either end.
constexpr std::string_view trim(std::string_view s, std::string_view chars) {
  const size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

}  // namespace base
