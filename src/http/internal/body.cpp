#include "http/internal/body.h"

#include <charconv>
#include <string_view>
#include <system_error>

namespace http::internal {
namespace {

constexpr size_t kChunkLineLimit = 4096;

}  // namespace

Drop dropChunked(Socket& socket, uint64_t limit) {
  uint64_t total = 0;
  for (;;) {
    auto line = socket.readLine(kChunkLineLimit);
    if (!line) return Drop::kFailed;
    std::string_view text(*line);
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
    if (ec != std::errc()) return Drop::kFailed;
    std::string_view rest = text.substr(static_cast<size_t>(end - text.data()));
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ';') return Drop::kFailed;
    if (size == 0) break;
    if (size > limit - total) return Drop::kTooLong;
    total += size;
    if (!socket.skip(size)) return Drop::kFailed;
    auto crlf = socket.readLine(0);
    if (!crlf || !crlf->empty()) return Drop::kFailed;
  }
  uint64_t trailer = 0;
  for (;;) {  // trailer fields, up to the empty line
    auto line = socket.readLine(kChunkLineLimit);
    if (!line) return Drop::kFailed;
    if (line->empty()) return Drop::kDone;
    trailer += line->size();
    if (trailer > limit) return Drop::kTooLong;
  }
}

Drop dropBody(Socket& socket, const ParsedHead& head, uint64_t maxLength, uint64_t maxChunked) {
  if (head.chunked) return dropChunked(socket, maxChunked);
  if (!head.contentLength || *head.contentLength == 0) return Drop::kDone;
  if (*head.contentLength > maxLength) return Drop::kTooLong;
  return socket.skip(*head.contentLength) ? Drop::kDone : Drop::kFailed;
}

}  // namespace http::internal
