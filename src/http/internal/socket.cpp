/*
 * Buffered reading and vectored writing on one connected socket descriptor. fill appends what it
 * reads to in_, whose first pos_ bytes are already consumed; pending, consume, skip and readLine
 * work from that buffer and call fill when it runs short. send groups views into iovec batches for
 * sendAll, which marks the socket failed for good on an error. shutdownAndPause ends the sending
 * side and drains input for a bounded time.
 */
#include "http/internal/socket.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

namespace http::internal {
namespace {

constexpr auto kLingerPause = std::chrono::milliseconds(500);

}  // namespace

Socket::Fill Socket::fill(size_t most) {
  // Dropping the consumed prefix moves the buffered bytes, so a view taken from pending() before a
  // fill must not be used after it.
  if (pos_ > 0) {
    in_.erase(0, pos_);
    pos_ = 0;
  }
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = recv(fd_.get(), buf, std::min(most, sizeof buf), 0);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      return Fill::kData;
    }
    if (n == 0) return Fill::kEnd;
    // An interrupted recv is retried; any other error, a would-block one included, is reported as
    // kFailed.
    if (errno != EINTR) return Fill::kFailed;
  }
}

void Socket::consume(size_t n) {
  pos_ += n;
  if (pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  }
}

bool Socket::skip(uint64_t n) {
  while (n > 0) {
    if (pending().empty() && fill() != Fill::kData) return false;
    // Bytes already skipped stay consumed when false is returned part way.
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, pending().size()));
    consume(take);
    n -= take;
  }
  return true;
}

std::optional<std::string> Socket::readLine(size_t limit) {
  size_t scanned = 0;
  for (;;) {
    std::string_view in = pending();
    auto nl = in.find('\n', scanned);
    if (nl != std::string_view::npos) {
      std::string line(in.substr(0, nl));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > limit) return std::nullopt;
      consume(nl + 1);
      return line;
    }
    // With no LF yet, the line may still end in CR, so for limit 4 a buffered "abcd\r" (5 bytes)
    // waits for more, and only 6 bytes without LF fail. A line that is too long is left
    // unconsumed.
    if (in.size() > limit + 1) return std::nullopt;
    // The next search starts where this one stopped, so bytes already searched are not searched
    // again.
    scanned = in.size();
    if (fill() != Fill::kData) return std::nullopt;
  }
}

bool Socket::send(std::span<const std::string_view> parts) {
  if (failed_) return false;
  std::array<iovec, kMaxParts> iov{};
  while (!parts.empty()) {
    size_t count = 0, used = 0;
    for (; used < parts.size() && count < iov.size(); ++used) {
      // Empty views are skipped, so each batch holds up to sixteen non-empty parts; when all parts
      // are empty nothing is sent and true is returned.
      if (!parts[used].empty()) iov[count++] = {const_cast<char*>(parts[used].data()), parts[used].size()};
    }
    parts = parts.subspan(used);
    if (!sendAll(iov.data(), count)) return false;
  }
  return true;
}

bool Socket::unreadInput() const {
  int queued = 0;
  // A failing ioctl counts as no queued input.
  return !pending().empty() || (ioctl(fd_.get(), FIONREAD, &queued) == 0 && queued > 0);
}

void Socket::shutdownAndPause() {
  shutdown(fd_.get(), SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + kLingerPause;
  char scrap[kReadChunk];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is computed again on each round, so EINTR restarts and reads never stretch the
    // 500 ms total.
    if (left.count() <= 0) return;
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = recv(fd_.get(), scrap, sizeof scrap, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

bool Socket::sendAll(iovec* iov, size_t count) {
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = count - first;
    // MSG_NOSIGNAL makes a closed peer show up as an error return rather than as SIGPIPE.
    ssize_t n = sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send of zero bytes counts as failure too; failed_ then makes every later send return
    // false.
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

}  // namespace http::internal
