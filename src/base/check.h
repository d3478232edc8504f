#pragma once
// Broken invariants: a condition that only a defect of this program can make false ends the
// process at once, saying why. It is never a way to report bad input or a failing system call;
// those are Errors.
//
// The ending itself belongs to the layer that owns the diagnostic report (signals::install() sets
// it once, before any other thread starts). Until then a failure writes "fatal error: <reason>" to
// standard error and aborts.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace base {

// Ends the process after reporting `reason`; must not return. Safe to call from any thread.
using FatalHook = void (*)(std::string_view reason);

namespace internal {

[[noreturn]] inline void writeReasonAndAbort(std::string_view reason) {
  // Straight to the descriptor: this may run while the process is in any state.
  auto put = [](std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  };
  put("fatal error: ");
  put(reason);
  put("\n");
  std::abort();
}

// The process-wide ending, read on every failure and written once at start-up.
inline std::atomic<FatalHook> fatalHook{&writeReasonAndAbort};

}  // namespace internal

// Makes `hook` the ending of every later fatal() and failed check.
inline void setFatalHook(FatalHook hook) { internal::fatalHook.store(hook); }

// Ends the process, the report naming `reason`.
[[noreturn]] inline void fatal(std::string_view reason) {
  internal::fatalHook.load()(reason);
  std::abort();  // a hook that returned broke its own contract
}

// Ends the process, the report naming `reason`, unless `ok`.
inline void check(bool ok, std::string_view reason) {
  if (!ok) [[unlikely]]
    fatal(reason);
}

}  // namespace base
