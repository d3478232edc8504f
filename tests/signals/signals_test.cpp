// Fatal failures inside the process: each writes its report to standard error and ends with
// exit status 2.

#include "signals/signals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

namespace {

using ::testing::ExitedWithCode;

class FatalTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void withBusyThread(void (*fail)()) {
  signals::install();
  std::thread busy([] {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  fail();
  std::abort();  // not reached
}

// Deep enough to overflow any stack; the limit only keeps the compiler from seeing no end.
int recurse(int depth, int limit = INT32_MAX) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == limit) return frame[0];
  return recurse(depth + 1, limit) + frame[0];
}

TEST_F(FatalTest, BrokenInvariantReportsEveryThread) {
  EXPECT_EXIT(withBusyThread([] { signals::fatal("families not registered"); }), ExitedWithCode(2),
              "^fatal error: families not registered\n\nthread [0-9]+:\n(.|\n)*\nthread [0-9]+:\n");
}

TEST_F(FatalTest, UncaughtExceptionNamesIt) {
  EXPECT_EXIT(withBusyThread([] { std::thread([] { throw std::runtime_error("no memory left"); }).join(); }),
              ExitedWithCode(2), "^fatal error: terminate called after an uncaught exception: no memory left\n");
}

TEST_F(FatalTest, TerminateWithoutException) {
  EXPECT_EXIT(withBusyThread([] { std::terminate(); }), ExitedWithCode(2), "^fatal error: terminate called\n");
}

TEST_F(FatalTest, Abort) {
  EXPECT_EXIT(withBusyThread([] { std::abort(); }), ExitedWithCode(2), "^SIGABRT: abort\nsent by pid");
}

TEST_F(FatalTest, BadAddress) {
  EXPECT_EXIT(withBusyThread([] {
                volatile uintptr_t address = 8;
                *reinterpret_cast<volatile int*>(address) = 1;
              }),
              ExitedWithCode(2), "^SIGSEGV: segmentation violation\ncode 1 addr 0x8 pc 0x");
}

// The fault lands on a stack that has run out: only the alternate stack lets it be reported.
TEST_F(FatalTest, StackOverflowOnMainThread) {
  EXPECT_EXIT(withBusyThread([] { recurse(0); }), ExitedWithCode(2), "^SIGSEGV: segmentation violation\n");
}

TEST_F(FatalTest, StackOverflowOnAThreadWithItsOwnAltStack) {
  EXPECT_EXIT(withBusyThread([] {
                std::thread([] {
                  signals::AltStack altStack;
                  recurse(0);
                }).join();
              }),
              ExitedWithCode(2), "^SIGSEGV: segmentation violation\n");
}

}  // namespace
