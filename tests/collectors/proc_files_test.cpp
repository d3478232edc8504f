/*
 * Tests three parsers of proc text: parseProcStat on a process stat line, parseBootTime on
 * /proc/stat content, and parseLimits on a limits table. Each is fed table rows of text with the
 * expected result, where std::nullopt means the parser must refuse the text. Helpers build the
 * inputs: statLine pastes a command name between a pid and a tail of fields, and replaced edits
 * one spot of the sample limits file kLimits.
 */
#include "collectors/proc_files.h"

#include <gtest/gtest.h>

#include <string>

namespace collectors {
namespace {

// A stat line whose fields after the command name are `tail`; by default utime 250, stime 50,
// num_threads 3, starttime 12345, vsize 1048576, rss 256.
std::string statLine(std::string_view comm,
                     std::string_view tail = "S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 12345 "
                                             "1048576 256 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 0 17 3\n") {
  // The name goes in unescaped, so it may hold spaces and parentheses, as command names can.
  return "42 (" + std::string(comm) + ") " + std::string(tail);
}

TEST(ParseProcStat, ReadsTheFieldsAfterTheLastParenthesis) {
  // With names like "a) (b" and "((x) ) y)", only the last ')' on the line can end the name, so
  // the fields after it must parse the same each time.
  for (std::string_view comm : {"dravo_exporter", "dravo exporter", "a) (b", ")", "", "((x) ) y)"}) {
    SCOPED_TRACE(comm);
    auto st = parseProcStat(statLine(comm));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->utime, 250u);
    EXPECT_EQ(st->stime, 50u);
    EXPECT_EQ(st->numThreads, 3);
    EXPECT_EQ(st->starttime, 12345u);
    EXPECT_EQ(st->vsize, 1048576u);
    EXPECT_EQ(st->rss, 256);
  }
  // Only the fields up to rss are needed; a signed field may be negative.
  auto st = parseProcStat("1 (x) R -1 -2 -3 -4 -5 0 0 0 0 0 7 8 0 0 -20 -1 1 -1 99 4096 -6");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->utime, 7u);
  EXPECT_EQ(st->stime, 8u);
  EXPECT_EQ(st->rss, -6);
}

TEST(ParseProcStat, RefusesMalformedLines) {
  // This is the default tail without its trailing fields or newline, so each row below breaks only
  // the head of the line.
  const std::string full = "S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 12345 1048576 256";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"no opening parenthesis", "42 x) " + full},
      {"no closing parenthesis", "42 (x " + full},
      {"closing before opening", "42 )x( " + full},
      {"nothing after the name", "42 (x)"},
      {"only the space after the name", "42 (x) "},
      {"rss missing", statLine("x", "S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 12345 1048576")},
      {"word for a signed field", statLine("x", "S one 42 42 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 12345 1048576 256")},
      {"negative unsigned utime", statLine("x", "S 1 42 42 0 -1 4194560 100 0 0 0 -250 50 0 0 20 0 3 0 12345 1048576 256")},
      {"fraction for cutime", statLine("x", "S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0.5 0 20 0 3 0 12345 1048576 256")},
      {"starttime beyond 64 bits", statLine("x", "S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 18446744073709551616 1048576 256")},
      {"signed priority too large", statLine("x", "S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0 0 9223372036854775808 0 3 0 1 1 1")},
      {"garbage rss", statLine("x", "S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 12345 1048576 25x6")},
  };
  // Every row must be refused: a field of the wrong kind, a missing rss, or a number one past the
  // largest value of its type (2^64 for unsigned starttime, 2^63 for signed priority).
  for (const auto& c : cases) EXPECT_FALSE(parseProcStat(c.text)) << c.what;
}

TEST(ParseBootTime, FindsBtimeAndChecksTheNumericLines) {
  // Sample lines of the kinds the parser checks; rows insert a btime line between these two
  // halves.
  const std::string base =
      "cpu  7591 0 6225 590041 190 0 230 0 0 0\n"
      "cpu0 599 0 660 74230 3 0 132 0 0 0\n"
      "intr 1169577 0 9 0 0 0\n"
      "ctxt 2301722\n";
  const std::string rest =
      "processes 19427\n"
      "procs_running 2\n"
      "procs_blocked 0\n"
      "softirq 558425 0 84161 3 17036 0 0 11 1 0 457213\n";
  struct Case {
    const char* what;
    std::string text;
    // The boot time, 0 when no usable btime line exists, or std::nullopt when the text is refused.
    std::optional<uint64_t> want;
  } cases[] = {
      {"btime", base + "btime 1600000000\n" + rest, 1600000000},
      {"no btime", base + rest, 0},
      {"btime without a value is skipped", base + "btime\n" + rest, 0},
      {"btime with extra fields", "btime 17 18\n", 17},
      {"no final newline", base + rest + "btime 5", 5},
      {"unknown lines are not checked", "page x y\nbtime 9\nswap -1 z\n", 9},
      {"empty file", "", 0},
      {"btime not a number", base + "btime soon\n" + rest, std::nullopt},
      {"negative btime", "btime -1\n", std::nullopt},
      {"cpu value not a number", "cpu0 599 0 x\nbtime 1\n", std::nullopt},
      {"cpu value negative", "cpu 1 -2\n", std::nullopt},
      {"cpu with a non-numeric id", "cpux 1 2\n", std::nullopt},
      {"intr value not a number", "intr 5 1 z\n", std::nullopt},
      {"softirq fraction", "softirq 1 2 3.5\n", std::nullopt},
      {"ctxt not a number", "ctxt abc\n", std::nullopt},
      {"processes negative", "processes -4\n", std::nullopt},
      {"procs_running not a number", "procs_running many\n", std::nullopt},
      {"procs_blocked not a number", "procs_blocked x\n", std::nullopt},
      {"line of 64 KiB", "x " + std::string(64 * 1024 - 2, 'y') + "\nbtime 3\n", 3},
      {"line longer than 64 KiB", "x " + std::string(64 * 1024 - 1, 'y') + "\nbtime 3\n", std::nullopt},
  };
  // A checked line (cpu with a numeric id, intr, ctxt, btime, processes, procs_running,
  // procs_blocked, softirq) must hold only non-negative whole numbers. Unknown lines pass
  // unchecked, a bare btime is skipped, and the first value after btime counts. The long rows set
  // the line limit: 65536 bytes before the newline pass, and 65537 are refused.
  for (const auto& c : cases) EXPECT_EQ(parseBootTime(c.text), c.want) << c.what;
}

// Sample limits file: soft open files 1024 and soft address space unlimited, plus lines whose
// names the test never reads.
constexpr const char* kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max file size             unlimited            unlimited            bytes     \n"
    "Max data size             unlimited            unlimited            bytes     \n"
    "Max stack size            8388608              unlimited            bytes     \n"
    "Max core file size        0                    unlimited            bytes     \n"
    "Max resident set          unlimited            unlimited            bytes     \n"
    "Max processes             127534               127534               processes \n"
    "Max open files            1024                 524288               files     \n"
    "Max locked memory         8388608              8388608              bytes     \n"
    "Max address space         unlimited            unlimited            bytes     \n"
    "Max file locks            unlimited            unlimited            locks     \n"
    "Max pending signals       127534               127534               signals   \n"
    "Max msgqueue size         819200               819200               bytes     \n"
    "Max nice priority         0                    0                    \n"
    "Max realtime priority     0                    0                    \n"
    "Max realtime timeout      unlimited            unlimited            us        \n";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Replaces only the first occurrence of `from`; every call here names text present in kLimits.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(ParseLimits, ReadsSoftLimits) {
  // The heading alone has no limit lines, so both values read 0.
  const std::string heading = "Limit                     Soft Limit           Hard Limit           Units     \n";
  struct Case {
    const char* what;
    std::string text;
    // Both are std::nullopt when the text must be refused; unlimited reads as -1.
    std::optional<int64_t> openFiles, addressSpace;
  } cases[] = {
      {"kernel file", kLimits, 1024, -1},
      {"both unlimited", replaced(kLimits, "1024   ", "unlimited"), -1, -1},
      {"address space limited", replaced(kLimits, "Max address space         unlimited",
                                         "Max address space         4294967296"), 1024, 4294967296},
      {"negative soft limit", replaced(kLimits, "1024 ", "-5   "), -5, -1},
      {"absent lines read 0", heading, 0, 0},
      {"empty file", "", 0, 0},
      {"unknown names are not parsed", heading + "Max widgets  many  many  widgets\n", 0, 0},
      {"third field may be empty", "Max open files  64  \n", 64, 0},
      {"two fields", replaced(kLimits, "Max open files            1024                 524288               files     ",
                              "Max open files            1024"), std::nullopt, std::nullopt},
      {"one field", heading + "garbage\n", std::nullopt, std::nullopt},
      {"empty line", heading + "\n" + "Max open files  64  64  files\n", std::nullopt, std::nullopt},
      {"soft limit not a number", replaced(kLimits, "1024 ", "lots "), std::nullopt, std::nullopt},
      {"soft limit of an unused name not a number", replaced(kLimits, "8388608              unlimited",
                                                           "eight                unlimited"), std::nullopt, std::nullopt},
      {"Unlimited is not unlimited", replaced(kLimits, "Max address space         unlimited",
                                              "Max address space         Unlimited"), std::nullopt, std::nullopt},
      {"soft limit beyond 64 bits", replaced(kLimits, "1024 ", "9223372036854775808 "), std::nullopt, std::nullopt},
      {"line longer than 64 KiB", heading + "Max x  1  " + std::string(64 * 1024, 'y') + "\n", std::nullopt,
       std::nullopt},
  };
  // Refusals come from short lines, an empty line, a non-number, the capitalised "Unlimited", a
  // value beyond int64, or a line over 64 KiB. A bad soft limit is refused even on the stack-size
  // line, whose value is not returned, while lines with unknown names are not parsed.
  for (const auto& c : cases) {
    auto got = parseLimits(c.text);
    // Whether openFiles is set decides if the row expects a result at all.
    ASSERT_EQ(got.has_value(), c.openFiles.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->openFiles, *c.openFiles) << c.what;
    EXPECT_EQ(got->addressSpace, *c.addressSpace) << c.what;
  }
}

}  // namespace
}  // namespace collectors
