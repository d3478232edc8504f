#include "metrics/worker_pool.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <new>

#include "signals/signals.h"

namespace {

// The workers catch nothing: an exception that escapes a task (in practice, memory ran out) ends
// the process through the fatal report, which names it and still sees the stack it was thrown on.
TEST(WorkerPoolDeathTest, AnExceptionEscapingATaskEndsTheProcessWithTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signals::install();
        metrics::WorkerPool pool(1);
        pool.submit([] { throw std::bad_alloc(); });
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(2), "^fatal error: terminate called after an uncaught exception: std::bad_alloc\n");
}

}  // namespace
