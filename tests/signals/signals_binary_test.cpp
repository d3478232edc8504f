// What signals do to the real binary, sent from outside once it is up (its refresh loop has
// written its first failure line: no knife on PATH).

#include <signal.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;

child::Spec spec(std::vector<int> ignored = {}, int port = 0) {
  child::Spec s;
  s.argv = {DRAVO_BINARY, "-listen-addr=127.0.0.1:" + std::to_string(port)};
  s.env = {"PATH=/nonexistent-dravo-test-dir"};
  s.ignored = std::move(ignored);
  return s;
}

// Waits for the first log line, which comes after every disposition has been set.
void awaitStartUp(child::Process& p) { ASSERT_NE(p.readStderrLine(), "") << "no refresh line"; }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct SignalCase {
  int sig;
  std::vector<int> ignoredAtStart;
};

// Readable test names: the signal, and what the process started with ignored.
void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << sigabbrev_np(c.sig);
  for (int sig : c.ignoredAtStart) *os << " with " << sigabbrev_np(sig) << " ignored at start";
}

class KilledTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(KilledTest, EndsAtOnceByTheSignalWritingNothing) {
  child::Process p(spec(GetParam().ignoredAtStart));
  awaitStartUp(p);
  kill(p.pid(), GetParam().sig);
  EXPECT_TRUE(child::killedBy(p.wait(), GetParam().sig)) << strsignal(GetParam().sig);
  EXPECT_EQ(p.readStderrToEnd(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledTest,
                         ::testing::Values(SignalCase{SIGTERM, {}}, SignalCase{SIGINT, {}}, SignalCase{SIGHUP, {}},
                                           // Only interrupts and hang-ups keep an ignored start.
                                           SignalCase{SIGTERM, {SIGTERM}}));

class NoEffectTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(NoEffectTest, ProcessGoesOnServing) {
  int port = e2e::freePort();
  child::Process p(spec(GetParam().ignoredAtStart, port));
  awaitStartUp(p);
  ASSERT_TRUE(e2e::waitForPort(port));
  kill(p.pid(), GetParam().sig);
  EXPECT_TRUE(p.stillRunningAfter(200ms)) << strsignal(GetParam().sig);
  auto reply = e2e::get(port, "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Still itself: a termination signal still works and nothing was written meanwhile.
  kill(p.pid(), SIGTERM);
  EXPECT_TRUE(child::killedBy(p.wait(), SIGTERM));
  EXPECT_EQ(p.readStderrToEnd(), "");
  EXPECT_EQ(p.stdoutSoFar(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, NoEffectTest,
    ::testing::Values(SignalCase{SIGUSR1, {}}, SignalCase{SIGUSR2, {}}, SignalCase{SIGPIPE, {}},
                      SignalCase{SIGCHLD, {}}, SignalCase{SIGALRM, {}}, SignalCase{SIGIO, {}},
                      SignalCase{SIGPWR, {}}, SignalCase{SIGVTALRM, {}}, SignalCase{SIGXCPU, {}},
                      SignalCase{SIGXFSZ, {}}, SignalCase{SIGURG, {}}, SignalCase{SIGWINCH, {}},
                      // Sent by another process, a fault signal is no fault.
                      SignalCase{SIGSEGV, {}}, SignalCase{SIGBUS, {}}, SignalCase{SIGFPE, {}},
                      SignalCase{SIGRTMIN, {}}, SignalCase{SIGRTMIN + 5, {}}, SignalCase{SIGRTMAX, {}},
                      SignalCase{SIGHUP, {SIGHUP}}, SignalCase{SIGINT, {SIGINT}}));

struct QuitCase {
  int sig;
  std::string header;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << sigabbrev_np(c.sig); }

class QuitTest : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitTest, ReportsEveryThreadAndExitsTwo) {
  child::Process p(spec());
  awaitStartUp(p);
  kill(p.pid(), GetParam().sig);
  int status = p.wait();
  std::string report = p.readStderrToEnd();
  EXPECT_TRUE(child::exitedWith(status, 2)) << "wait status " << status;
  EXPECT_EQ(report.substr(0, GetParam().header.size()), GetParam().header) << report;
  // The main thread and the refresh thread at least, each with its own frames.
  EXPECT_GE(count(report, "\nthread "), 2u) << report;
  EXPECT_EQ(count(report, "(no answer)"), 0u) << report;
  EXPECT_NE(report.find("refreshLoop"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitTest,
                         ::testing::Values(QuitCase{SIGQUIT, "SIGQUIT: quit\n"}, QuitCase{SIGABRT, "SIGABRT: abort\n"},
                                           QuitCase{SIGILL, "SIGILL: illegal instruction\n"},
                                           QuitCase{SIGTRAP, "SIGTRAP: trace trap\n"},
                                           QuitCase{SIGSTKFLT, "SIGSTKFLT: stack fault\n"},
                                           QuitCase{SIGSYS, "SIGSYS: bad system call\n"}));

// With nobody left to read standard error, the first log line ends the process by SIGPIPE,
// even when it was started with SIGPIPE ignored.
TEST(BrokenStderrTest, NextLogLineIsKilledBySigpipe) {
  for (std::vector<int> ignored : {std::vector<int>{}, std::vector<int>{SIGPIPE}}) {
    child::Spec s = spec(ignored);
    s.stderrReaderGone = true;
    child::Process p(s);
    EXPECT_TRUE(child::killedBy(p.wait(), SIGPIPE)) << "ignored at start: " << ignored.size();
  }
}

}  // namespace
