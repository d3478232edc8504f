#include "flags/quote.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct QuoteCase {
  std::string_view text;
  std::string_view quoted;
};

TEST(QuoteTest, EscapesWhatCouldBeMisread) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"localhost:9191", R"("localhost:9191")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"\x7f", R"("\u007f")"},
      {" ~", R"(" ~")"},
      // Bytes outside valid UTF-8, one escape per byte.
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\x80", R"("\x80")"},
      {"\xc3", R"("\xc3")"},                        // truncated two-byte sequence
      {"\xe2\x82", R"("\xe2\x82")"},                // truncated three-byte sequence
      {"\xe2\x82z", R"("\xe2\x82z")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                // overlong '/'
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},        // overlong, three bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},        // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"a\xff\xc3\xa9", "\"a\\xff\xc3\xa9\""},
      // Printable outside ASCII stands as it is: letters, marks, numbers, symbols, punctuation.
      {"\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac", "\"\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\""},  // é日本
      {"e\xcc\x81", "\"e\xcc\x81\""},                                  // combining acute
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                    // U+1F600
      {"\xf0\x9d\x9f\x8e", "\"\xf0\x9d\x9f\x8e\""},                    // U+1D7CE, a digit
      {"\xe2\x80\x94\xef\xbf\xbd", "\"\xe2\x80\x94\xef\xbf\xbd\""},    // em dash, U+FFFD
      // Not printable: controls, format characters, separators, private use, unassigned.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},        // no-break space
      {"\xc2\xad", R"("\u00ad")"},        // soft hyphen
      {"\xcd\xb8", R"("\u0378")"},        // unassigned
      {"\xe2\x80\x8b", R"("\u200b")"},    // zero width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},    // line separator
      {"\xe3\x80\x80", R"("\u3000")"},    // ideographic space
      {"\xee\x80\x80", R"("\ue000")"},    // private use
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf0\x90\x80\x8c", R"("\U0001000c")"},  // unassigned in plane 1
  };
  for (const auto& c : cases) EXPECT_EQ(flags::quote(c.text), c.quoted) << c.quoted;
}

TEST(QuoteTest, PrintableAtRangeEdges) {
  struct Edge {
    char32_t cp;
    bool printable;
  };
  const Edge edges[] = {
      {0x00, false},     {0x1f, false},    {0x20, true},      {0x7e, true},     {0x7f, false},
      {0xa0, false},     {0xa1, true},     {0xac, true},      {0xad, false},    {0xae, true},
      {0x377, true},     {0x378, false},   {0x379, false},    {0x37a, true},    {0xd7ff, false},
      {0xd800, false},   {0xdfff, false},  {0xf8ff, false},   {0xf900, true},   {0xfffd, true},
      {0xfffe, false},   {0x10000, true},  {0x1000b, true},   {0x1000c, false}, {0x1f600, true},
      {0x2a6df, true},   {0x2a6e0, false}, {0xe0001, false},  {0xe0100, true},  {0xe01ef, true},
      {0xe01f0, false},  {0x10ffff, false}, {0x110000, false},
  };
  for (const auto& e : edges) EXPECT_EQ(flags::isPrintable(e.cp), e.printable) << std::hex << uint32_t(e.cp);
}

// A developer's machine may lack the database and the test says so; CI installs it with
// scripts/install-deps.sh, so there its absence must fail rather than pass unseen.
void databaseUnusable(const std::string& why) {
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string_view(ci) == "true") {
    FAIL() << why;
  }
  GTEST_SKIP() << why;
}

// The table is generated from the Unicode Character Database; where Debian's copy is installed,
// check every code point against it, which also checks the lookup at every range edge.
TEST(QuoteTest, PrintableMatchesTheCharacterDatabase) {
  const char* path = "/usr/share/unicode/extracted/DerivedGeneralCategory.txt";
  std::ifstream in(path);
  if (!in) return databaseUnusable(std::string("no ") + path + ": the package unicode-data is not installed");
  std::string line;
  std::getline(in, line);
  if (line.find("DerivedGeneralCategory-15.0.0") == std::string::npos)
    return databaseUnusable("the table is of Unicode 15.0.0, the installed database is another version: " + line);
  std::vector<bool> printable(0x110000, false);
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    size_t semi = line.find(';');
    if (semi == std::string::npos) continue;
    std::string range = line.substr(0, semi);
    std::string cat;
    std::istringstream(line.substr(semi + 1)) >> cat;
    size_t dots = range.find("..");
    unsigned long lo = std::stoul(range.substr(0, dots), nullptr, 16);
    unsigned long hi = dots == std::string::npos ? lo : std::stoul(range.substr(dots + 2), nullptr, 16);
    if (std::string_view("LMNPS").find(cat[0]) != std::string_view::npos)
      for (unsigned long cp = lo; cp <= hi; ++cp) printable[cp] = true;
  }
  printable[0x20] = true;
  int mismatches = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (flags::isPrintable(cp) != printable[cp] && ++mismatches <= 5) ADD_FAILURE() << std::hex << uint32_t(cp);
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
