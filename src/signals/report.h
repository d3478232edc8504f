#pragma once
// Pieces of the diagnostic report. Everything here is safe to call from a signal handler: it
// writes straight to standard error, allocates nothing and takes no lock.

#include <signal.h>

#include <cstdint>
#include <string_view>

namespace signals::report {

// Claims the report for the calling thread. False when another thread is already writing one;
// that thread ends the process, so the caller should only wait (waitForEnd).
bool begin();
[[noreturn]] void waitForEnd();

void text(std::string_view s);
void dec(uint64_t v);
void hex(uint64_t v);

// The calling thread's stack, then that of every other thread of the process, each asked for in
// turn with the stack signal and given a moment to answer.
void stacks();

// Ends the report and the process with exit status 2.
[[noreturn]] void finish();

// The signal by which the reporting thread asks another thread for its stack, and its handler.
// Sent from elsewhere, the signal has no effect.
int stackSignal();
void onStackSignal(int sig, siginfo_t* info, void* context);

// Loads the unwinder now: its first use allocates, which a signal handler must not.
void preload();

}  // namespace signals::report
