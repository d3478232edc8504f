#pragma once
// Parsing and checking one request head (request line and header fields, without the blank
// line that ends it). Pure: the connection feeds it bytes it has read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/request.h"

namespace http {

struct ParsedHead {
  Request request;
  std::optional<uint64_t> contentLength;
  bool chunked = false;
  bool connectionClose = false;      // "Connection: close"
  bool connectionKeepAlive = false;  // "Connection: keep-alive"
  std::string expect;                // the "Expect" value, if any
};

// Why a head was refused; each kind has its own connection-level reply.
struct HeadError {
  enum Kind { BadRequest, BadRequestWithMessage, UnsupportedTransferEncoding } kind = BadRequest;
  std::string message;  // for BadRequestWithMessage
};

std::variant<ParsedHead, HeadError> parseRequestHead(std::string_view head);

// Whether `c` may appear in a token (RFC 7230).
bool isTokenChar(unsigned char c);

}  // namespace http
