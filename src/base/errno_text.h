#pragma once
// The operating system's text for an error number as it appears inside a longer message:
// the Linux description with its first letter in lower case ("permission denied").

#include <cctype>
#include <cstring>
#include <string>

namespace base {

inline std::string errnoText(int err) {
  char buf[128];
  // The GNU form: returns either buf or a static string.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // Descriptions that open with an acronym ("RPC version wrong", "STREAMS pipe error") keep it.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace base
