// Broken invariants before any report is set up, and through a hook that replaces the ending.

#include "base/check.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// Without a hook, the death test needs stderr to be exactly the "fatal error: " line and the
// process killed by SIGABRT. check and fatal end alike.
TEST(Check, WithoutAHookWritesTheReasonAndAborts) {
  EXPECT_EXIT(base::check(false, "collector registered twice"), KilledBySignal(SIGABRT),
              "^fatal error: collector registered twice\n$");
  EXPECT_EXIT(base::fatal("deflate refused its settings"), KilledBySignal(SIGABRT),
              "^fatal error: deflate refused its settings\n$");
}

// A true condition returns, and reaching the end is the pass.
TEST(Check, HoldsWhenTheConditionIsTrue) { base::check(true, "never said"); }

// The hook is set inside the death-test child, so other tests never see it. Exit code 3 instead of
// SIGABRT shows that the hook replaced the default ending.
TEST(Check, GoesThroughTheHook) {
  EXPECT_EXIT(
      {
        base::setFatalHook([](std::string_view reason) {
          const std::string line = "hook: " + std::string(reason) + "\n";
          (void)!::write(STDERR_FILENO, line.data(), line.size());
          ::_exit(3);
        });
        base::check(false, "no route");
      },
      ExitedWithCode(3), "^hook: no route\n$");
}

// Asking a result for the side it does not hold is a defect of the caller, not an exception.
TEST(Result, WrongSideEndsTheProcessNamingIt) {
  EXPECT_EXIT((void)base::Result<int>(base::Error("no such family")).value(), KilledBySignal(SIGABRT),
              "^fatal error: value of a failed result: no such family\n$");
  // A const failed result ends the same way through value().
  EXPECT_EXIT(
      {
        const base::Result<std::string> failed(base::Error("short read"));
        (void)failed.value().size();
      },
      KilledBySignal(SIGABRT), "^fatal error: value of a failed result: short read\n$");
  // The opposite mistake has its own fixed message, without a reason.
  EXPECT_EXIT((void)base::Result<int>(7).error(), KilledBySignal(SIGABRT),
              "^fatal error: error of a successful result\n$");
}

TEST(Result, HoldsOneSide) {
  base::Result<std::string> good(std::string("ok"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), "ok");
  // The rvalue overload of value() also gives the held string.
  EXPECT_EQ(std::move(good).value(), "ok");

  const base::Result<std::string> bad(base::Error("refused"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().failed());
  EXPECT_EQ(bad.error().text(), "refused");
  // A default Error is not a failure.
  EXPECT_FALSE(base::Error().failed());
}

}  // namespace
