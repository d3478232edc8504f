#pragma once
// The operating system's text for an error number as it appears inside a longer message:
// the Linux description with its first letter in lower case ("permission denied").

#include <cstring>
#include <string>

#include "base/ascii.h"

namespace base {

inline std::string errnoText(int err) {
  char buf[128];
  // The GNU form: returns either buf or a static string.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // Descriptions that open with an acronym ("RPC version wrong", "STREAMS pipe error") keep it.
  if (!text.empty() && isUpperAscii(text[0]) && !(text.size() > 1 && isUpperAscii(text[1]))) {
    text[0] = toLowerAscii(text[0]);
  }
  return text;
}

}  // namespace base
