#pragma once
// Reading and dropping a request body that no one reads, so that the connection can carry the
// next request.

#include <cstdint>

#include "http/internal/request_parser.h"
#include "http/internal/socket.h"

namespace http::internal {

enum class Drop { kDone, kTooLong, kFailed };

// Drops a chunked body that holds at most `limit` data bytes.
Drop dropChunked(Socket& socket, uint64_t limit);

// Reads and drops a request body: one of `maxLength` bytes or fewer by its "Content-Length", or
// a chunked one of at most `maxChunked` bytes; a longer one is left unread.
Drop dropBody(Socket& socket, const ParsedHead& head, uint64_t maxLength, uint64_t maxChunked);

}  // namespace http::internal
