/*
 * Tests the POSIX TZ rule parser. Each case parses a rule string, asks the parsed rule for the UTC
 * offset at one instant and compares it in seconds. A second test checks that a list of malformed
 * rule strings is refused. Rows usually come in pairs one second apart, so both sides of each
 * switch are pinned.
 */
#include "log/internal/posix_rule.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace logging::internal {
namespace {

// Offsets are compared in seconds east of UTC, so the POSIX form "CET-1", whose sign points west,
// must come out as +kHour.
constexpr int32_t kHour = 3600;

TEST(PosixRule, OffsetsAtInstants) {
  struct Case {
    const char* rule;
    // Seconds since the Unix epoch, as the dated rows in the list show.
    int64_t t;
    int32_t want;
  };
  // A rule appears in several rows whose instants differ by one second, e.g. 4109878799 and
  // 4109878800 for the central European rule, so a transition placed one second early or late
  // fails a row.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 4109878799, kHour},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 4109878800, 2 * kHour},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 4128627599, 2 * kHour},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 4128627600, kHour},
      {"EST5EDT,M3.2.0,M11.1.0", 4108690799, -5 * kHour},
      {"EST5EDT,M3.2.0,M11.1.0", 4108690800, -4 * kHour},
      {"EST5EDT", 4118126400, -4 * kHour},  // no dates: the customary rule
      {"EST5EDT", 4102488000, -5 * kHour},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 4102488000, 11 * kHour},  // southern summer spans New Year
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 4110451199, 11 * kHour},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 4110451200, 10 * kHour},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 4126176000, 11 * kHour},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 4109878799, -2 * kHour},  // negative transition time
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 4109878800, -kHour},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 4128627600, -2 * kHour},
      {"<+0330>-3:30", 1709210096, 3 * kHour + 30 * 60},
      {"<-0330>+3:30:15", 0, -(3 * kHour + 30 * 60 + 15)},
      {"XXX3YYY,M3.2.0,M11.1.0", 4118126400, -2 * kHour},  // daylight offset defaults to one hour more
      {"XXX0YYY-5:30,M3.2.0,M11.1.0", 4118126400, 5 * kHour + 30 * 60},
      {"EST5EDT4,0/0,J365/25", 4102462800, -4 * kHour},  // daylight time all year, at New Year
      {"EST5EDT4,0/0,J365/25", 4102462799, -4 * kHour},
      {"EST5EDT4,0/0,J365/25", 4118126400, -4 * kHour},
      // 2024 is a leap year: Jn never counts 29 February, n does.
      {"XXX0YYY,J60/0,J61/0", 1709208000, 0},        // 2024-02-29 12:00
      {"XXX0YYY,J60/0,J61/0", 1709294400, kHour},    // 2024-03-01 12:00
      {"XXX0YYY,59/0,60/0", 1709208000, kHour},
      {"XXX0YYY,59/0,60/0", 1709294400, 0},
      {"XXX0YYY,M2.5.4,M3.1.0", 1709208000, kHour},  // the fifth Thursday of February 2024 exists
      {"XXX0YYY,M2.5.4,M3.1.0", 1709100000, 0},
      {"XXX0YYY,M2.5.4,M3.1.0", 4108690800, 0},      // in 2100 the last Thursday is 25 February
      {"XXX0YYY,M2.5.4,M3.1.0", 4107000000, 0},
      {"XXX0YYY,M2.5.4,M3.1.0", 4107542400, kHour},
      {"IST-2IDT,M3.4.4/26,M10.5.0", 4109702399, 2 * kHour},  // hours past the day's end
      {"IST-2IDT,M3.4.4/26,M10.5.0", 4109702400, 3 * kHour},
      {"IST-2IDT,M3.4.4/26,M10.5.0", 4128620399, 3 * kHour},
      {"IST-2IDT,M3.4.4/26,M10.5.0", 4128620400, 2 * kHour},
  };
  for (const Case& c : cases) {
    const auto rule = PosixRule::parse(c.rule);
    // ASSERT rather than EXPECT ends the test before a failed parse is dereferenced.
    ASSERT_TRUE(rule) << c.rule;
    EXPECT_EQ(rule->at(c.t).utoff, c.want) << c.rule << " at " << c.t;
  }
}

TEST(PosixRule, RefusesMalformedRules) {
  // The list touches each part of a rule: names too short, unclosed or with a bad character,
  // missing or out-of-range offsets and 60 minutes, a lone start date, month 13, week 6 or 0,
  // weekday 7, Julian day 0, day 366, a 168-hour transition time, trailing characters and a
  // leading digit.
  for (const char* text : {"", "AB1", "CET", "CET-", "CET-25", "CET-1:60", "<AB>1", "<ABC1", "<A_C>1", "CET-1CEST,",
                           "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0",
                           "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,M3.0.0,M10.5.0", "CET-1CEST,J0,J10",
                           "CET-1CEST,366,10", "CET-1CEST,M3.5.0/168,M10.5.0", "CET-1CEST,M3.5.0,M10.5.0x",
                           "CET-1CEST-25,M3.5.0,M10.5.0", "CET-1 ", "1CET"}) {
    EXPECT_FALSE(PosixRule::parse(text)) << text;
  }
}

}  // namespace
}  // namespace logging::internal
