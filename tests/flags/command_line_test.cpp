// The command line of the real binary, seen from outside: exact standard-error bytes and the
// exit status for every mistake and help request, and start-up going on for accepted ones.

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

std::string usage(const std::string& program) {
  return "Usage of " + program + ":\n  -listen-addr string\n    \tListen address (default \"localhost:9191\")\n";
}

// No knife anywhere on PATH: an accepted command line shows itself by the refresh loop's
// failure line, which the first cycle writes at once.
child::Spec spec(std::vector<std::string> args, std::string argv0 = DRAVO_BINARY) {
  child::Spec s;
  s.argv.push_back(std::move(argv0));
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.env = {"PATH=/nonexistent-dravo-test-dir"};
  return s;
}

struct RejectCase {
  std::vector<std::string> args;
  std::string errorLine;  // empty for a help request
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

class RejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, WritesTheLineAndTheSummaryThenExitsTwo) {
  const RejectCase& c = GetParam();
  child::Process p(spec(c.args));
  std::string err = p.readStderrToEnd();
  int status = p.wait();
  EXPECT_EQ(err, c.errorLine + usage(DRAVO_BINARY));
  EXPECT_TRUE(child::exitedWith(status, 2)) << "wait status " << status;
  EXPECT_EQ(p.stdoutSoFar(), "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, RejectTest,
    ::testing::Values(
        RejectCase{{"---listen-addr=:1"}, "bad flag syntax: ---listen-addr=:1\n"},
        RejectCase{{"--=:1"}, "bad flag syntax: --=:1\n"},
        RejectCase{{"-=x", "-h"}, "bad flag syntax: -=x\n"},
        RejectCase{{"-nope"}, "flag provided but not defined: -nope\n"},
        RejectCase{{"--nope=a=b"}, "flag provided but not defined: -nope\n"},
        RejectCase{{"-LISTEN-ADDR=:1"}, "flag provided but not defined: -LISTEN-ADDR\n"},
        RejectCase{{"-H"}, "flag provided but not defined: -H\n"},
        RejectCase{{"-HELP"}, "flag provided but not defined: -HELP\n"},
        RejectCase{{"-listen-addr"}, "flag needs an argument: -listen-addr\n"},
        RejectCase{{"--listen-addr"}, "flag needs an argument: -listen-addr\n"},
        RejectCase{{"-listen-addr=:1", "-nope"}, "flag provided but not defined: -nope\n"},
        RejectCase{{"-nope", "-h"}, "flag provided but not defined: -nope\n"},
        RejectCase{{"-h"}, ""}, RejectCase{{"--h"}, ""}, RejectCase{{"-help"}, ""},
        RejectCase{{"--help"}, ""}, RejectCase{{"-h=0"}, ""}, RejectCase{{"--help=yes"}, ""},
        RejectCase{{"-listen-addr", ":1", "-help"}, ""}));

TEST(CommandLineTest, HeaderShowsTheProgramPathAsInvoked) {
  for (std::string argv0 : {"relative/dravo_exporter", "", "dravo exporter"}) {
    child::Process p(spec({"-h"}, argv0));
    EXPECT_EQ(p.readStderrToEnd(), usage(argv0));
    EXPECT_TRUE(child::exitedWith(p.wait(), 2));
  }
}

TEST(CommandLineTest, ParserOutputToAPipeWithoutReaderIsKilledBySigpipe) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-nope"}, {"-h"}}) {
    child::Spec s = spec(args);
    s.stderrReaderGone = true;
    s.ignored = {SIGPIPE};  // whatever the disposition at start
    child::Process p(s);
    EXPECT_TRUE(child::killedBy(p.wait(), SIGPIPE)) << args[0];
  }
}

class AcceptTest : public ::testing::TestWithParam<std::vector<std::string>> {};

// The parser writes nothing and the process goes on: the first thing on standard error is the
// refresh loop's line, with its date and time.
TEST_P(AcceptTest, StartsWithoutAWord) {
  child::Process p(spec(GetParam()));
  std::string first = p.readStderrLine();
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Unable to get metrics: .*\n)")))
      << first;
  EXPECT_TRUE(p.stillRunningAfter(std::chrono::milliseconds(100)));
  EXPECT_EQ(p.stdoutSoFar(), "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, AcceptTest,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-listen-addr=127.0.0.1:0"},
                      std::vector<std::string>{"--listen-addr=127.0.0.1:0"},
                      std::vector<std::string>{"-listen-addr", "127.0.0.1:0"},
                      std::vector<std::string>{"--listen-addr", "127.0.0.1:0"},
                      std::vector<std::string>{"-listen-addr", "-h"},
                      std::vector<std::string>{"-listen-addr", "--"},
                      std::vector<std::string>{"-listen-addr=127.0.0.1:0", "-listen-addr", "127.0.0.1:0"},
                      std::vector<std::string>{"stop", "-nope"}, std::vector<std::string>{"--", "-nope"},
                      std::vector<std::string>{"-", "-h"}, std::vector<std::string>{"", "-h"}));

}  // namespace
