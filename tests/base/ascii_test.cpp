/*
 * Tests that base::equalsIgnoringCase and the single-byte case mappers fold only A–Z and a–z.
 * Punctuation one case bit apart, high bytes and NUL must stay distinct or unchanged.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(EqualsIgnoringCase, OnlyAsciiLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Transfer-Encoding", "transfer-ENCODING", true},
      {"chunked", "chunked ", false},  // lengths differ
      {"chunke", "chunked", false},
      {"infinity", "INFINITY", true},
      {"@[`{", "@[`{", true},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xc4", "\xe4", false},  // Latin-1 letters are not folded
      {"\xc3\x84", "\xc3\xa4", false},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Each pair is checked in both orders, so the comparison must be symmetric.
    EXPECT_EQ(base::equalsIgnoringCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(AsciiCase, MapsLettersAndNothingElse) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool upper = i >= 'A' && i <= 'Z', lower = i >= 'a' && i <= 'z';
    // Covers all 256 byte values: 'A' (65) must give 'a' (97), a difference of 32, and any
    // non-letter comes back as is.
    EXPECT_EQ(base::toLowerAscii(c), upper ? static_cast<char>(i + 32) : c) << i;
    EXPECT_EQ(base::toUpperAscii(c), lower ? static_cast<char>(i - 32) : c) << i;
  }
}

}  // namespace
