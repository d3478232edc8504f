/*
 * Checks appendNumber, which appends a double's text to a string, against fixed expectations. It
 * writes the shortest digits that read back to the same value, switches to exponent form from 1e6
 * up and below 1e-4, and spells out NaN and signed infinities. It writes -0 as 0. The protobuf
 * text form shares the digit layout but keeps -0 and writes inf, -inf and nan, checked through
 * compactText.
 */
#include "exposition/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exposition/proto_text.h"

namespace exposition {
namespace {

struct Case {
  double value;
  const char* text;
};

std::string number(double x) {
  std::string out = "prefix:";  // appends, never replaces
  appendNumber(out, x);
  // The seven-character prefix is cut off again, so only the appended text is compared.
  return out.substr(7);
}

TEST(NumberFormat, WorkedExamples) {
  constexpr auto lim = std::numeric_limits<double>{};
  const Case cases[] = {
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100"},
      {4096, "4096"},
      {524288, "524288"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.00015, "0.00015"},
      {1.5e-7, "1.5e-07"},
      {1.6e9 + 0.5, "1.6000000005e+09"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {lim.denorm_min(), "5e-324"},
      {lim.max(), "1.7976931348623157e+308"},
      {-2.5, "-2.5"},
      {-0.0, "0"},
  };
  // Each case is labeled with its expected text, so a failure names the value.
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.text) << c.text;
}

TEST(NumberFormat, NamedValuesAndLayoutBoundaries) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {1, "1"},
      {0, "0"},
      {-1, "-1"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {999999, "999999"},
      {123456.5, "123456.5"},
      {100000, "100000"},
      {-1e6, "-1e+06"},
      {0.000123, "0.000123"},
      {-0.00009999, "-9.999e-05"},
      {12.5, "12.5"},
      {-1e-300, "-1e-300"},
      {2, "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.text) << c.text;
}

// The protocol-buffer text forms spell the special values their own way but share the layout.
TEST(NumberFormat, ProtoTextSpelling) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {1, "1"},         {-1, "-1"},       {0, "0"},       {-0.0, "-0"},           {inf, "inf"},
      {-inf, "-inf"},   {std::nan(""), "nan"}, {1e6, "1e+06"}, {0.0001, "0.0001"}, {1.5e-7, "1.5e-07"},
      {999999, "999999"}, {-2.5, "-2.5"},
  };
  // Each value is wrapped in a gauge and read from the compact text, between "gauge:<value:" and "
  // > ".
  for (const auto& c : cases) {
    metrics::pb::Metric m;
    m.gauge = metrics::pb::Gauge{c.value};
    EXPECT_EQ(compactText(m), std::string("gauge:<value:") + c.text + " > ") << c.text;
  }
}

}  // namespace
}  // namespace exposition
