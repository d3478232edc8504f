#include "base/decimal.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace {

TEST(BeyondLargest, Table) {
  struct Case {
    std::string number;
    bool beyond;
  } cases[] = {
      {"1e400", true},
      {"1E400", true},
      {"1e+400", true},
      {"-1e400", true},
      {"+1e400", true},
      {"1e-400", false},
      {"-1e-400", false},
      {"0.001e309", true},      // the zeros after the point count against the exponent
      {"0.001e-330", false},
      {"1000e-330", false},
      {"123456789e-340", false},
      {"000012e400", true},     // leading zeros are no order
      {std::string(400, '0') + "1e-400", false},
      {".5e-400", false},       // no whole part
      {"0e99999", true},        // a zero's order is not its value: only ever asked for out-of-range text
      {"1e00000000000000000000400", true},
      {"1e99999999999999999999999999", true},  // exponents beyond any order stay capped
      {"1e-99999999999999999999999999", false},
      {"9" + std::string(400, '9'), true},     // many digits, no exponent
      {"0." + std::string(400, '0') + "1", false},
      {"0." + std::string(700, '0') + "1e350", false},  // the fraction's zeros outweigh the exponent
      {"0." + std::string(10, '0') + "1e320", true},
  };
  for (const auto& c : cases) EXPECT_EQ(base::beyondLargest(c.number), c.beyond) << c.number;
}

// Beside every text that a double or a float cannot hold, a long double can: its magnitude says
// which way each one went out of range.
TEST(BeyondLargest, AgreesWithAWiderType) {
  const char* mantissas[] = {"1", "9.99", "123.456", "0.000123", "000.5", ".25", "4096", "0.1"};
  int seen = 0;
  for (const char* m : mantissas) {
    for (int e = -360; e <= 360; ++e) {
      for (const char* sign : {"", "-"}) {
        const std::string text = std::string(sign) + m + "e" + std::to_string(e);
        const char* begin = text.data();
        const char* end = begin + text.size();
        long double wide = 0;
        ASSERT_EQ(std::from_chars(begin, end, wide).ec, std::errc()) << text;
        double d = 0;
        float f = 0;
        const bool outOfDouble = std::from_chars(begin, end, d).ec == std::errc::result_out_of_range;
        const bool outOfFloat = std::from_chars(begin, end, f).ec == std::errc::result_out_of_range;
        if (!outOfDouble && !outOfFloat) continue;
        ++seen;
        EXPECT_EQ(base::beyondLargest(text), std::fabs(wide) > 1) << text;
      }
    }
  }
  EXPECT_GT(seen, 1000);
}

}  // namespace
