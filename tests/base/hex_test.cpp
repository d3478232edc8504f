/*
 * Tests base::hexDigitValue over every byte, and base::appendHex's fixed-width output.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HexDigitValue, TheTwentyTwoDigitsAndNothingElse) {
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(base::hexDigitValue(base::kHexDigits[v]), v);
    EXPECT_EQ(base::hexDigitValue(base::kUpperHexDigits[v]), v);
  }
  int digits = 0;
  for (int c = 0; c < 256; ++c) digits += base::hexDigitValue(static_cast<char>(c)) >= 0;
  // 10 digits plus 6 lower and 6 upper letters make 22, so every other byte must give -1.
  EXPECT_EQ(digits, 22);
  // The neighbours of each range.
  for (char c : {'/', ':', '@', 'G', '`', 'g', '\0', '\xB0', '\xC1', '\xE1'}) {
    EXPECT_EQ(base::hexDigitValue(c), -1) << int(c);
  }
}

TEST(AppendHex, LowDigitsZeroPadded) {
  struct Case {
    unsigned v;
    int digits;
    bool upper;
    const char* out;
  } cases[] = {
      {0, 2, false, "00"},          {0x0A, 2, false, "0a"},         {0xAB, 2, true, "AB"},
      {0xABC, 2, false, "bc"},      {0x1F, 4, false, "001f"},       {0x10FFFF, 8, false, "0010ffff"},
      {0xFFFFFFFF, 8, true, "FFFFFFFF"}, {0xFE, 1, false, "e"},
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that appendHex appends. It keeps the low `digits` digits,
    // zero-padded, so 0xABC with 2 gives "bc" and 0x1F with 4 gives "001f".
    std::string out = "x";
    if (c.upper) {
      base::appendHex(out, c.v, c.digits, base::kUpperHexDigits);
    } else {
      base::appendHex(out, c.v, c.digits);
    }
    EXPECT_EQ(out, std::string("x") + c.out) << c.v;
  }
}

}  // namespace
