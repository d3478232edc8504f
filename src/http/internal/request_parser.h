#pragma once
// Parsing and checking one request head (request line and header fields, without the blank
// line that ends it). Pure: the connection feeds it bytes it has read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/request.h"

namespace http::internal {

struct ParsedHead {
  Request request;
  std::optional<uint64_t> contentLength;  // unset for a chunked body or when none was given
  bool chunked = false;
  bool connectionClose = false;      // a "Connection" token "close"
  bool connectionKeepAlive = false;  // a "Connection" token "keep-alive"
  bool preface = false;              // "PRI * HTTP/2.0", the HTTP/2 connection preface
  std::string expect;                // the first "Expect" value, trimmed
  bool framingConflict = false;      // both "Content-Length" and chunked: closed after the reply

  bool hasBody() const { return chunked || (contentLength && *contentLength > 0); }
};

// Why a head was refused; each kind has its own connection-level reply.
struct HeadError {
  enum class Kind { kBadRequest, kBadRequestWithMessage, kUnsupportedTransferEncoding };
  Kind kind = Kind::kBadRequest;
  std::string message;  // for kBadRequestWithMessage
};

// Reads the request line into `req`; false when it is malformed (its method, target or version
// form), which nothing after it can mend.
bool parseRequestLine(std::string_view line, Request& req);

// Faults that make the head unreadable come first; then the checks, in a fixed order, whose
// failure is reported with a message.
std::variant<ParsedHead, HeadError> parseRequestHead(std::string_view head);

// Whether `c` may appear in a token (RFC 7230).
bool isTokenChar(unsigned char c);

// Whether the comma-separated list `value` holds `token`, letter case ignored.
bool hasToken(std::string_view value, std::string_view token);

}  // namespace http::internal
