/*
 * Writes a crash report to standard error without the heap or locks. begin lets one thread claim
 * it through an atomic flag, and text, dec and hex write directly. stacks prints the caller's
 * backtrace, then for each other thread in /proc/self/task sends the stack signal and polls until
 * onStackSignal, running in that thread, prints its own. askedThread and answered carry that
 * handshake between the two threads.
 */
#include "signals/report.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/broken_pipe.h"
#include "base/hex.h"

namespace signals::report {
namespace {

constexpr int kMaxFrames = 64;
// Polled in 1 ms sleeps, so a silent thread delays the report by about a second.
constexpr int kAnswerWaitMs = 1000;

// The report's own state, at namespace scope because a report must find it from a signal
// handler: lock-free atomics, so a handler may touch them.
std::atomic<bool> reporting{false};
// The awaited thread, or 0. The handler answers only when it names itself, and a timeout clears it
// so that a late answer prints nothing.
std::atomic<pid_t> askedThread{0};
std::atomic<bool> answered{false};

pid_t currentThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void ownStack() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, n, 2);
}

void threadHeader(pid_t tid) {
  text("\nthread ");
  dec(static_cast<uint64_t>(tid));
  text(":\n");
}

// On EINTR nanosleep leaves the time remaining in t, so the retry sleeps only the rest.
void sleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1'000'000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void askThread(pid_t tid) {
  answered.store(false);
  askedThread.store(tid);
  if (syscall(SYS_tgkill, getpid(), tid, stackSignal()) != 0) return;  // it has just ended
  for (int waited = 0; waited < kAnswerWaitMs; ++waited) {
    if (answered.load()) return;
    sleepMs(1);
  }
  askedThread.store(0);
  threadHeader(tid);
  text("(no answer)\n");
}

}  // namespace

bool begin() {
  bool expected = false;
  return reporting.compare_exchange_strong(expected, true);
}

void waitForEnd() {
  for (;;) pause();
}

// write may be partial, so this loops. EINTR retries, a zero or other failed write drops the rest,
// and EPIPE goes to base::dieOfBrokenPipe.
void text(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n > 0) {
      s.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno == EPIPE) base::dieOfBrokenPipe();
      return;
    }
  }
}

// Fills from the end, and 20 bytes fit the longest uint64. The do-while prints 0 as "0".
void dec(uint64_t v) {
  char buf[20];
  int i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  text(std::string_view(buf + i, sizeof buf - i));
}

void hex(uint64_t v) {
  char buf[18];
  int i = sizeof buf;
  do {
    buf[--i] = base::kHexDigits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  buf[--i] = 'x';
  buf[--i] = '0';
  text(std::string_view(buf + i, sizeof buf - i));
}

void stacks() {
  pid_t self = currentThread();
  threadHeader(self);
  ownStack();

  int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(dirent64) char buf[4096];
  for (;;) {
    ssize_t n = getdents64(dir, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* entry = reinterpret_cast<dirent64*>(buf + off);
      off += entry->d_reclen;
      pid_t tid = 0;
      // Names such as "." and ".." give 0 and are skipped.
      for (const char* c = entry->d_name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      if (tid > 0 && tid != self) askThread(tid);
    }
  }
  close(dir);
}

// Uninstrumented for the same reason as the handlers (signals.cpp).
[[gnu::no_sanitize_address]] void finish() { _exit(2); }

int stackSignal() { return SIGRTMAX; }

// errno is restored because write may change it under the interrupted code.
void onStackSignal(int, siginfo_t* info, void*) {
  int savedErrno = errno;
  pid_t self = currentThread();
  // Only the reporting thread of this process asks; the same signal from anyone else passes.
  if (info->si_code == SI_TKILL && info->si_pid == getpid() && askedThread.load() == self) {
    threadHeader(self);
    ownStack();
    askedThread.store(0);
    answered.store(true);
  }
  errno = savedErrno;
}

void preload() {
  void* frame[1];
  backtrace(frame, 1);
}

}  // namespace signals::report
