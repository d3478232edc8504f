#pragma once
// How the process meets signals and fatal failures: termination signals kill it outright, quit
// signals and faults of its own code end it with a diagnostic report and exit status 2, and the
// rest pass without effect.

#include <cstddef>
#include <string_view>

namespace signals {

// Sets every disposition and the fatal-failure hooks, base::fatal's and base::check's among them.
// Call once, first in main, while the main thread is the only one: the threads started later
// inherit the mask it clears.
void install();

// Writes a diagnostic report naming `what`, with the stack of every thread, to standard error and
// ends the process with exit status 2. Safe from any thread; when several fail at once, the first
// writes the report and the others wait for the end. Code below this layer reaches it through
// base::fatal and base::check.
[[noreturn]] void fatal(std::string_view what);

// An alternate signal stack for the calling thread while the object lives, so that a stack
// overflow in that thread can still be reported. The main thread gets one from install(). Made and
// destroyed on the thread it serves.
class AltStack {
 public:
  AltStack();
  ~AltStack();
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
};

}  // namespace signals
