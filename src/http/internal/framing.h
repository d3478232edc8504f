#pragma once
// How a reply is framed and whether the connection closes after it: decided once, when the
// reply's header goes out, from the request head and what the reply has told by then.

#include <optional>
#include <string_view>

#include "http/internal/request_parser.h"

namespace http::internal {

// What is known of a reply when its header is composed.
struct ReplyFacts {
  // The handler has returned and its whole body sits in the reply buffer (2048 bytes), so its
  // length is known; false when the buffer overflowed first.
  bool complete = false;
  bool wroteBody = false;                                     // the handler wrote at least one body byte
  bool hasLength = false;                                     // the handler set "Content-Length"
  bool hasEncoding = false;                                   // the handler set "Transfer-Encoding"
  std::optional<std::string_view> connection = std::nullopt;  // the handler's "Connection" value
  bool closing = false;      // already closing: the request body could not be dropped, or a failure reply
  bool bodyTooLong = false;  // the request body was too long to drop
};

struct Framing {
  enum class ConnectionField { kNone, kClose, kKeepAlive };

  bool close = false;                                        // the connection ends after this reply
  bool addLength = false;                                    // the server adds "Content-Length" of the buffered body
  bool chunked = false;                                      // the body goes out chunked, with the field saying so
  ConnectionField connectionField = ConnectionField::kNone;  // the "Connection" field the server adds

  bool operator==(const Framing&) const = default;
};

Framing decideFraming(const ParsedHead& head, const ReplyFacts& reply);

}  // namespace http::internal
