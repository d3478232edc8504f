// Fatal failures inside the process: each writes its report to standard error and ends with
// exit status 2.

#include "signals/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

#include "base/check.h"
#include "base/error.h"
#include "stack_overflow.h"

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

TEST_F(FatalTest, BrokenInvariantReportsEveryThread) {
  EXPECT_EXIT(withBusyThread([] { signals::fatal("families not registered"); }), ExitedWithCode(2),
              "^fatal error: families not registered\n\nthread [0-9]+:\n(.|\n)*\nthread [0-9]+:\n");
}

// Code below this layer ends the process through the same report, naming its reason.
TEST_F(FatalTest, BrokenCheckBelowThisLayerIsReported) {
  EXPECT_EXIT(withBusyThread([] { base::check(false, "route mounted twice"); }), ExitedWithCode(2),
              "^fatal error: route mounted twice\n\nthread [0-9]+:\n(.|\n)*\nthread [0-9]+:\n");
}

TEST_F(FatalTest, ValueOfAFailedResultIsReported) {
  EXPECT_EXIT(withBusyThread([] {
                base::Result<int> r(base::Error("no such family"));
                (void)r.value();
              }),
              ExitedWithCode(2), "^fatal error: value of a failed result: no such family\n\nthread [0-9]+:\n");
}

// A report nobody can read ends the process the way a plain write to that pipe would.
TEST_F(FatalTest, ReportToAPipeWithoutReaderEndsBySigpipe) {
  EXPECT_EXIT(withBusyThread([] {
                int fds[2];
                if (pipe(fds) != 0) std::abort();
                close(fds[0]);
                dup2(fds[1], STDERR_FILENO);
                signals::fatal("lost");
              }),
              ::testing::KilledBySignal(SIGPIPE), "");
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
  EXPECT_EXIT(withBusyThread([] { testing_support::recurse(0); }), ExitedWithCode(2), "^SIGSEGV: segmentation violation\n");
}

TEST_F(FatalTest, StackOverflowOnAThreadWithItsOwnAltStack) {
  EXPECT_EXIT(withBusyThread([] {
                std::thread([] {
                  signals::AltStack altStack;
                  testing_support::recurse(0);
                }).join();
              }),
              ExitedWithCode(2), "^SIGSEGV: segmentation violation\n");
}

}  // namespace
