#pragma once
// A POSIX TZ rule, "std offset [dst [offset] [,start[/time],end[/time]]]", as found in the footer
// of TZif files of version 2 and later.

#include <cstdint>
#include <optional>
#include <string_view>

#include "log/zone.h"

namespace logging::internal {

class PosixRule {
 public:
  // Empty when the text is not a rule this parser understands in full.
  static std::optional<PosixRule> parse(std::string_view text);

  LocalType at(int64_t unixSeconds) const;

 private:
  struct Date {
    enum class Kind { kJulianNoLeap, kDayOfYear, kMonthWeekDay } kind = Kind::kMonthWeekDay;
    int day = 0;                            // Jn: 1..365; n: 0..365; Mm.w.d: d, 0 (Sunday)..6
    int week = 0;                           // Mm.w.d: 1..5, 5 meaning the last
    int month = 0;                          // Mm.w.d: 1..12
    int32_t time = 2 * 3600;                // seconds after local midnight, may be negative or beyond a day
    int64_t dayInYear(int64_t year) const;  // 0-based; may fall into the next year for n = 365
  };

  LocalType std_;
  std::optional<LocalType> dst_;
  Date start_;
  Date end_;
};

}  // namespace logging::internal
