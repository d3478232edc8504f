#pragma once
// The end of a process whose standard error became a pipe nobody reads: the one a process that
// never touched SIGPIPE would meet. Async-signal-safe, so the diagnostic report may use it too.

#include <signal.h>

namespace base {

// The kernel's own SIGPIPE for the failed write was ignored, blocked or caught, so this restores
// the default action, lets the signal through on the calling thread and sends it again. The loop
// only matters if another thread changes SIGPIPE's disposition at the same instant.
[[noreturn]] inline void dieOfBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  for (;;) {
    sigaction(SIGPIPE, &action, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
    raise(SIGPIPE);  // to the calling thread
  }
}

}  // namespace base
