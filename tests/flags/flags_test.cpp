/*
 * Drives flags::FlagSet through a writer that collects every byte it emits, so each case can
 * compare the exact output along with the parse outcome. For accepted command lines the cases also
 * check the string cell handed back by declareString and the arguments the parse left unread.
 * Further tests cover the "Usage of" header, the byte order of summary entries, the abort on a
 * second declaration of one name, and how flags::usageEntry builds a single entry from a name, a
 * usage text and a default.
 */
#include "flags/flags.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Outcome = flags::ParseResult::Outcome;

// The summary for a set named "prog" holding only the option that ParseTest declares; the quoted
// default comes from the declaration, so a value parsed earlier never shows up here.
const std::string kUsage =
    "Usage of prog:\n"
    "  -listen-addr string\n"
    "    \tListen address (default \"localhost:9191\")\n";

struct ParseCase {
  std::vector<std::string_view> args;
  std::string stderrBytes;  // everything written, in order
  Outcome outcome;
  // listenAddr and remaining are compared only when the outcome is kAccepted; failure and help
  // cases leave them empty.
  std::string listenAddr = {};  // the cell afterwards, for accepted command lines
  std::vector<std::string> remaining = {};
};

// Names each parameter by its arguments alone, so a failing case is reported by the command line
// it parsed.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, WritesExactlyAndSetsTheCell) {
  const ParseCase& c = GetParam();
  std::string written;
  // With kReturn a failure comes back in the ParseResult that this test inspects, and the lambda
  // appends every piece the set writes, in order.
  flags::FlagSet set("prog", flags::OnError::kReturn, [&](std::string_view b) { written += b; });
  // The returned reference is the cell the parse assigns to; it holds "localhost:9191" until a
  // value is parsed.
  std::string& listenAddr = set.declareString("listen-addr", "localhost:9191", "Listen address");

  flags::ParseResult result = set.parse(c.args);

  EXPECT_EQ(written, c.stderrBytes);
  EXPECT_EQ(result.outcome, c.outcome);
  if (c.outcome == Outcome::kAccepted) {
    EXPECT_EQ(listenAddr, c.listenAddr);
    EXPECT_EQ(set.remaining(), c.remaining);
  }
  if (c.outcome == Outcome::kFailed) {
    // result.message has no newline of its own: what gets written is the message, one newline,
    // then the whole summary.
    EXPECT_EQ(result.message + "\n" + kUsage, c.stderrBytes);
  }
}

// An unknown name is reported with a single dash even when two were given, without its "=value",
// and with its case kept, because names are matched case-sensitively. Three dashes, or an empty
// name before "=", is a syntax error instead.
INSTANTIATE_TEST_SUITE_P(
    Failures, ParseTest,
    ::testing::Values(
        ParseCase{{"---listen-addr=x"}, "bad flag syntax: ---listen-addr=x\n" + kUsage, Outcome::kFailed},
        ParseCase{{"--=x"}, "bad flag syntax: --=x\n" + kUsage, Outcome::kFailed},
        ParseCase{{"-=x"}, "bad flag syntax: -=x\n" + kUsage, Outcome::kFailed},
        ParseCase{{"---"}, "bad flag syntax: ---\n" + kUsage, Outcome::kFailed},
        ParseCase{{"-nope"}, "flag provided but not defined: -nope\n" + kUsage, Outcome::kFailed},
        ParseCase{{"--nope=a=b"}, "flag provided but not defined: -nope\n" + kUsage, Outcome::kFailed},
        ParseCase{{"-Listen-Addr=x"}, "flag provided but not defined: -Listen-Addr\n" + kUsage,
                  Outcome::kFailed},
        ParseCase{{"-H"}, "flag provided but not defined: -H\n" + kUsage, Outcome::kFailed},
        ParseCase{{"--HELP"}, "flag provided but not defined: -HELP\n" + kUsage, Outcome::kFailed},
        ParseCase{{"-listen-addr"}, "flag needs an argument: -listen-addr\n" + kUsage, Outcome::kFailed},
        ParseCase{{"--listen-addr"}, "flag needs an argument: -listen-addr\n" + kUsage, Outcome::kFailed},
        // A set option does not change the default that the summary shows.
        ParseCase{{"-listen-addr=:1", "-nope"}, "flag provided but not defined: -nope\n" + kUsage,
                  Outcome::kFailed},
        // The first failure ends the parse: a later help request is never reached.
        ParseCase{{"-nope", "-h"}, "flag provided but not defined: -nope\n" + kUsage, Outcome::kFailed},
        ParseCase{{"-listen-addr=:1", "-bad", "-listen-addr"},
                  "flag provided but not defined: -bad\n" + kUsage, Outcome::kFailed}));

// With one or two dashes, -h and -help ask for help whatever value follows "=". Only the summary
// is written, with no error line, and the parse stops, so a later "-nope" is never looked at.
INSTANTIATE_TEST_SUITE_P(
    Help, ParseTest,
    ::testing::Values(ParseCase{{"-h"}, kUsage, Outcome::kHelp}, ParseCase{{"--h"}, kUsage, Outcome::kHelp},
                      ParseCase{{"-help"}, kUsage, Outcome::kHelp},
                      ParseCase{{"--help"}, kUsage, Outcome::kHelp},
                      ParseCase{{"-h=1"}, kUsage, Outcome::kHelp},
                      ParseCase{{"--help="}, kUsage, Outcome::kHelp},
                      ParseCase{{"-listen-addr=:1", "-help", "-nope"}, kUsage, Outcome::kHelp}));

// Everything after the first "=" is the value, even when it is empty or holds more "=". A separate
// value is taken as it stands, even "-h" or "--". A later occurrence wins. A non-option word such
// as "stop", "-" or "" ends the parse and stays in remaining along with what follows it, while
// "--" ends the parse and is itself dropped.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseTest,
    ::testing::Values(
        ParseCase{{}, "", Outcome::kAccepted, "localhost:9191"},
        ParseCase{{"-listen-addr=:1"}, "", Outcome::kAccepted, ":1"},
        ParseCase{{"--listen-addr=:1"}, "", Outcome::kAccepted, ":1"},
        ParseCase{{"-listen-addr", ":1"}, "", Outcome::kAccepted, ":1"},
        ParseCase{{"--listen-addr", ":1"}, "", Outcome::kAccepted, ":1"},
        ParseCase{{"-listen-addr="}, "", Outcome::kAccepted, ""},
        ParseCase{{"-listen-addr=a=b="}, "", Outcome::kAccepted, "a=b="},
        ParseCase{{"-listen-addr", ""}, "", Outcome::kAccepted, ""},
        ParseCase{{"-listen-addr", "-h"}, "", Outcome::kAccepted, "-h"},
        ParseCase{{"-listen-addr", "--", "x"}, "", Outcome::kAccepted, "--", {"x"}},
        ParseCase{{"-listen-addr", " a "}, "", Outcome::kAccepted, " a "},
        ParseCase{{"-listen-addr=a", "--listen-addr", "b"}, "", Outcome::kAccepted, "b"},
        ParseCase{{"stop", "-listen-addr=x", "-nope"}, "", Outcome::kAccepted, "localhost:9191",
                  {"stop", "-listen-addr=x", "-nope"}},
        ParseCase{{"--", "-listen-addr=x"}, "", Outcome::kAccepted, "localhost:9191", {"-listen-addr=x"}},
        ParseCase{{"-listen-addr=y", "--", "-listen-addr=x"}, "", Outcome::kAccepted, "y",
                  {"-listen-addr=x"}},
        ParseCase{{"-", "-listen-addr=x"}, "", Outcome::kAccepted, "localhost:9191", {"-", "-listen-addr=x"}},
        ParseCase{{"", "-nope"}, "", Outcome::kAccepted, "localhost:9191", {"", "-nope"}}));

// "%s" and an empty name must come out byte for byte, so the header puts the name in as given.
TEST(FlagSetTest, HeaderShowsTheNameUnchanged) {
  for (std::string name : {"", "./relative/dravo", "/abs path/x", "%s"}) {
    std::string written;
    flags::FlagSet set(name, flags::OnError::kReturn, [&](std::string_view b) { written += b; });
    set.declareString("listen-addr", "localhost:9191", "Listen address");
    set.parse(std::vector<std::string_view>{"-h"});
    // Only the first line is compared, through its newline.
    EXPECT_EQ(written.substr(0, written.find('\n') + 1), "Usage of " + name + ":\n");
  }
}

// Names are ordered by byte value, so "B" (0x42) comes before "a" (0x61). writeUsage writes the
// summary without any parse.
TEST(FlagSetTest, EntriesInByteOrderOfNames) {
  std::string written;
  flags::FlagSet set("p", flags::OnError::kReturn, [&](std::string_view b) { written += b; });
  set.declareString("b", "", "bee");
  set.declareString("B", "", "big bee");
  set.declareString("a", "", "ay");
  set.writeUsage();
  EXPECT_EQ(written, "Usage of p:\n  -B string\n    \tbig bee\n  -a string\n    \tay\n  -b string\n    \tbee\n");
}

// A second declaration of a name is a defect of the program: the option error line, then the end
// of the process naming the same.
TEST(FlagSetTest, RedeclaringANameEndsTheProcess) {
  // The death test runs the block in a child process. The writer writes straight to fd 2 so that
  // the expected pattern can see both lines before the SIGABRT.
  EXPECT_EXIT(
      {
        flags::FlagSet set("p", flags::OnError::kReturn,
                           [](std::string_view b) { (void)!::write(STDERR_FILENO, b.data(), b.size()); });
        set.declareString("a", "", "ay");
        set.declareString("a", "x", "again");
      },
      ::testing::KilledBySignal(SIGABRT), "^flag redefined: a\nfatal error: flag redefined: a\n$");
}

struct EntryCase {
  std::string_view name, usage, defaultText, entry;
};

// The type word is the first back-quoted text in the usage, with the quotes taken out, or "string"
// when there is none. The usage goes on the next line after four spaces and a tab, each of its
// lines indented the same way. Only the 4-byte heading "  -x" takes the usage after a tab on the
// same line: "  -xy" does not. A non-empty default is appended in quoted form, escapes included.
TEST(UsageEntryTest, Composition) {
  const EntryCase cases[] = {
      {"listen-addr", "Listen address", "localhost:9191",
       "  -listen-addr string\n    \tListen address (default \"localhost:9191\")\n"},
      {"x", "no default", "", "  -x string\n    \tno default\n"},
      {"addr", "serve on `host:port` here", "", "  -addr host:port\n    \tserve on host:port here\n"},
      {"a", "only `one back quote", "", "  -a string\n    \tonly `one back quote\n"},
      {"a", "`x` and `y`", "", "  -a x\n    \tx and `y`\n"},
      // An empty type word leaves "  -x", short enough for the usage text on the same line.
      {"x", "a `` b", "", "  -x\ta  b\n"},
      {"xy", "``", "", "  -xy\n    \t\n"},
      {"m", "line one\nline two", "", "  -m string\n    \tline one\n    \tline two\n"},
      {"q", "u", "a\"b\n", "  -q string\n    \tu (default \"a\\\"b\\n\")\n"},
  };
  // Each case reports its name and usage, since several cases share a name.
  for (const auto& c : cases) {
    EXPECT_EQ(flags::usageEntry(c.name, c.usage, c.defaultText), c.entry) << c.name << " / " << c.usage;
  }
}

}  // namespace
