#pragma once
// An HTTP/1.x request as handlers see it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Header fields in the order received; names in canonical case ("Accept-Encoding").
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as received
  std::string path;    // percent-decoded
  std::string rawQuery;
  bool absoluteUrl = false;  // target was scheme://host/path
  std::string urlPrefix;     // "scheme://host" of an absolute target
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;  // "Host" taken out
  std::string host;
  std::string remoteAddr;  // host:port, IPv6 in brackets

  // The first value of the field `name` (canonical case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  bool atLeast11() const { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }
};

// "accept-encoding" -> "Accept-Encoding". Names that are not tokens are returned unchanged.
std::string canonicalHeaderName(std::string_view name);

}  // namespace http
