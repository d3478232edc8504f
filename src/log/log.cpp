#include "log/log.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <string>

namespace logging {

void write(std::string_view message) {
  static std::mutex mu;
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  writeStderr(line);
}

// --- raw standard-error writes (shared with the command-line parser) ---

namespace {
[[noreturn]] void dieOfBrokenPipe();
}  // namespace

void writeStderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) dieOfBrokenPipe();
    return;  // any other failure drops the bytes
  }
}

namespace {
void dieOfBrokenPipe() {
  // The process ignores SIGPIPE so that a vanished scraper costs only its connection; a
  // vanished reader of standard error still ends it, by the signal's own default action.
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  raise(SIGPIPE);
  _exit(2);  // not reached: SIGPIPE's default action ends the process
}
}  // namespace

}  // namespace logging
