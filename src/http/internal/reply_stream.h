#pragma once
// The reply writer of one request: holds up to 2048 body bytes before the header goes out, then
// streams the body, chunked when its length is not known.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/internal/body.h"
#include "http/internal/request_parser.h"
#include "http/internal/socket.h"
#include "http/reply.h"
#include "http/request.h"

namespace http::internal {

class ReplyStream final : public ReplyWriter {
 public:
  ReplyStream(Socket& socket, const ParsedHead& head);

  Headers& headers() override { return fields_; }

  void writeStatus(int code) override {
    if (status_ == 0) status_ = code;
  }

  base::Error write(std::string_view bytes) override { return writev(std::span(&bytes, 1)); }

  // As one write of the parts' concatenation would: into the reply buffer while it has room,
  // otherwise straight from the parts to the socket, with the buffer's bytes in front.
  base::Error writev(std::span<const std::string_view> parts) override;

  // After the handler returns: the status 200 if none was written, what the buffer holds, and
  // the end of a chunked body.
  void finish();

  // The server's own answers read the body themselves; this records how that went.
  void bodyDropped(Drop result);

  // Replaces a reply of which nothing has been sent by a 500 with `reason`, after which the
  // connection closes; false when the header has already gone out.
  bool replaceWithFailure(std::string_view reason);

  bool closeAfter() const { return close_ || socket_.failed(); }
  bool pauseBeforeClose() const { return tooLong_; }

 private:
  static base::Error writeError() { return base::Error("write: connection closed by peer"); }

  // Sends `header` (may be empty), then the buffered bytes and `more` (`moreSize` bytes in all)
  // as body, and the body's end when `last`.
  void sendBody(std::string_view header, std::span<const std::string_view> more, size_t moreSize, bool last);

  std::optional<std::string_view> field(std::string_view name) const;

  // What the handler left of the request body is read and dropped now, so that the connection
  // can carry the next request.
  void dropUnreadBody();

  std::string composeHeader(bool final);

  Socket& socket_;
  const ParsedHead& head_;
  const bool isHead_;
  const bool v11_;
  const bool awaitsContinue_;
  Headers fields_;
  int status_ = 0;
  std::string buf_;
  size_t written_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool bodyHandled_ = false;
  bool close_ = false;
  bool tooLong_ = false;
};

}  // namespace http::internal
