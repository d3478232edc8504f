#pragma once
// How a forked child tells its parent that it could not become the program it was to run: it
// writes the step that failed and its errno to a close-on-exec pipe and ends. A successful exec
// closes the pipe unwritten. So the parent knows at once which of the two happened, and a test
// can fail with the reason in place of waiting for a program that never started.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace child {

class StartReport {
 public:
  // Without a pipe (descriptors exhausted) the parent learns nothing and outcome() says so.
  StartReport() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) read_ = base::UniqueFd(fds[0]), write_ = base::UniqueFd(fds[1]);
  }

  // In the child between fork and exec, so only async-signal-safe calls: reports `step` with the
  // current errno and ends the child with status 127.
  [[noreturn]] void fail(const char* step) const noexcept {
    Record r{};
    r.err = errno;
    for (size_t i = 0; i + 1 < sizeof r.step && step[i] != '\0'; ++i) r.step[i] = step[i];
    // One write below PIPE_BUF arrives whole or not at all.
    if (write_.get() >= 0) (void)!::write(write_.get(), &r, sizeof r);
    _exit(127);
  }

  // In the parent after fork: waits until the child has run its program or reported why not.
  // Empty when it runs it; otherwise the step and the error, as in
  // "setuid 65534: operation not permitted".
  std::string outcome() {
    if (read_.get() < 0) return "no pipe for the child's start report";
    write_.reset();
    Record r{};
    ssize_t n;
    do {
      n = ::read(read_.get(), &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    read_.reset();
    if (n == 0) return {};
    if (n != static_cast<ssize_t>(sizeof r)) return "unreadable start report from the child";
    return std::string(r.step) + ": " + base::errnoText(r.err);
  }

 private:
  struct Record {
    int err;
    char step[252];
  };

  base::UniqueFd read_;
  base::UniqueFd write_;
};

}  // namespace child
