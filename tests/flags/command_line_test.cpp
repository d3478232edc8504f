// The command line of the real binary, seen from outside: exact standard-error bytes and the
// exit status for every mistake and help request, and start-up going on for accepted ones.

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "child_process.h"
#include "harness.h"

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

const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)");

// Nothing but log lines: the parser has written nothing.
bool onlyLogLines(const std::string& err) {
  return std::regex_match(err, std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)*)"));
}

class AcceptTest : public ::testing::TestWithParam<std::vector<std::string>> {};

// "{}" in the arguments stands for a free loopback address; the server answering there shows
// that the parse accepted the command line and put that value in the listen address.
TEST_P(AcceptTest, ServesOnTheGivenAddress) {
  int port = e2e::freePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = GetParam();
  for (auto& a : args) {
    if (size_t at = a.find("{}"); at != std::string::npos) a.replace(at, 2, address);
  }
  child::Process p(spec(args));
  ASSERT_TRUE(e2e::waitForPort(port));
  auto reply = e2e::get(port, "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(p.stillRunningAfter(std::chrono::milliseconds(0)));
  std::string first = p.readStderrLine();
  EXPECT_TRUE(std::regex_match(first, kLogLine)) << first;
  EXPECT_EQ(p.stdoutSoFar(), "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, AcceptTest,
    ::testing::Values(std::vector<std::string>{"-listen-addr={}"}, std::vector<std::string>{"--listen-addr={}"},
                      std::vector<std::string>{"-listen-addr", "{}"},
                      std::vector<std::string>{"--listen-addr", "{}"},
                      std::vector<std::string>{"-listen-addr=127.0.0.1:1", "--listen-addr", "{}"},
                      std::vector<std::string>{"-listen-addr={}", "--", "-nope"},
                      std::vector<std::string>{"-listen-addr={}", "stop", "-nope"},
                      std::vector<std::string>{"-listen-addr={}", "-", "-h"},
                      std::vector<std::string>{"-listen-addr={}", "", "-h"}));

struct TakenCase {
  std::vector<std::string> args;
  std::string failure;  // the server failure line's message
};

void PrintTo(const TakenCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

class TakenAsIsTest : public ::testing::TestWithParam<TakenCase> {};

// A value that looks like an option, or holds "=", is still the listen address: the server
// fails on it and says so, and the process ends with exit status 1.
TEST_P(TakenAsIsTest, ReachesTheServerUnchanged) {
  child::Process p(spec(GetParam().args));
  int status = p.wait();
  std::string err = p.readStderrToEnd();
  EXPECT_TRUE(child::exitedWith(status, 1)) << "wait status " << status;
  EXPECT_TRUE(onlyLogLines(err)) << err;
  EXPECT_NE(err.find(" " + GetParam().failure + "\n"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, TakenAsIsTest,
    ::testing::Values(TakenCase{{"-listen-addr", "-h"}, "listen tcp: address -h: missing port in address"},
                      TakenCase{{"-listen-addr", "--"}, "listen tcp: address --: missing port in address"},
                      TakenCase{{"--listen-addr", "-nope"}, "listen tcp: address -nope: missing port in address"},
                      TakenCase{{"-listen-addr=a=b"}, "listen tcp: address a=b: missing port in address"},
                      TakenCase{{"-listen-addr=:1", "-listen-addr", "x"},
                                "listen tcp: address x: missing port in address"}));

// Where parsing stops before the option, the listen address stays "localhost:9191". With that
// port held here, the server's failure names it (one test, so no other case of ours races for it).
TEST(CommandLineTest, DefaultAddressStaysWhenParsingStopsEarly) {
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9191);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If this fails, someone else holds the port, which serves the test just as well.
  (void)!bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)!listen(holder, 1);
  const std::vector<std::string> cases[] = {
      {}, {"stop", "-listen-addr=127.0.0.1:1"}, {"--", "-listen-addr=127.0.0.1:1"}, {"-", "-h"}, {"", "-h"}};
  for (const auto& args : cases) {
    child::Process p(spec(args));
    int status = p.wait();
    std::string err = p.readStderrToEnd();
    EXPECT_TRUE(child::exitedWith(status, 1)) << ::testing::PrintToString(args) << " " << status;
    EXPECT_TRUE(onlyLogLines(err)) << err;
    EXPECT_NE(err.find(" listen tcp 127.0.0.1:9191: bind: address already in use\n"), std::string::npos) << err;
  }
  close(holder);
}

}  // namespace
