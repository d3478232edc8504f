#include "log/log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "base/broken_pipe.h"
#include "log/zone.h"

namespace logging {
namespace {

std::mutex& stderrLock() {
  static std::mutex mu;
  return mu;
}

// Settled on first use and never again: a later change to TZ does not move the log's clock.
const Zone& localZone() {
  static const Zone zone = [] {
    const char* tz = std::getenv("TZ");
    return loadZone(tz ? std::optional<std::string_view>(tz) : std::nullopt, systemZoneDirs(), "/etc/localtime");
  }();
  return zone;
}

// Called with the lock held. A short write is followed by the rest, so a line is never split by
// another writer.
void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) base::dieOfBrokenPipe();
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the shared descriptor non-blocking; wait for room rather than lose the line.
      pollfd pfd{STDERR_FILENO, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;  // the rest cannot be written: dropped
  }
}

}  // namespace

void write(std::string_view message) {
  const int64_t now = ::time(nullptr);
  std::string line = formatPrefix(now, localZone());
  line.reserve(line.size() + message.size() + 1);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  const std::lock_guard lock(stderrLock());
  writeAll(line);
}

void writeStderr(std::string_view bytes) {
  const std::lock_guard lock(stderrLock());
  writeAll(bytes);
}

}  // namespace logging
