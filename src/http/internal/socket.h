#pragma once
// The accepted socket of one connection: what has been read from it but not used yet, and its
// sending side, which stays failed after the first failed send. Used by one thread at a time.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace http::internal {

class Socket {
 public:
  static constexpr size_t kReadChunk = 16384;
  // The most parts one send takes.
  static constexpr size_t kMaxParts = 16;

  explicit Socket(base::UniqueFd fd) : fd_(std::move(fd)) {}

  enum class Fill { kData, kEnd, kFailed };
  // Reads once, at most `most` bytes, onto the end of pending().
  Fill fill(size_t most = kReadChunk);

  std::string_view pending() const { return std::string_view(in_).substr(pos_); }
  void consume(size_t n);

  // Reads and drops `n` bytes; false when the input ends or fails first.
  bool skip(uint64_t n);

  // One line ending in LF, without its line end; nullopt when it is longer than `limit` or the
  // input ends or fails first.
  std::optional<std::string> readLine(size_t limit);

  // Sends all of `parts` in order, as one message where the kernel allows. Never raises SIGPIPE.
  bool send(std::initializer_list<std::string_view> parts) { return send(std::span(parts.begin(), parts.size())); }
  bool send(std::span<const std::string_view> parts);
  bool failed() const { return failed_; }

  // Whether the client sent bytes that the server has not used: closing on them, or on more that
  // follow, makes the kernel reset the connection, and a reset can destroy a reply in flight.
  bool unreadInput() const;

  // Shuts down the sending side, so that the client sees the end of the reply at once, then drops
  // what it still sends for up to 500 ms, or until it closes, before the descriptor is closed.
  void shutdownAndPause();

 private:
  bool sendAll(iovec* iov, size_t count);

  base::UniqueFd fd_;
  std::string in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace http::internal
