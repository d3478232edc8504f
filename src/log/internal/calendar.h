#pragma once
// Proleptic Gregorian calendar arithmetic on day counts since 1970-01-01, exact for every int64_t
// instant: what the zone rules and the log line's date are computed with.

#include <array>
#include <cstdint>

namespace logging::internal {

inline constexpr int64_t kSecondsPerDay = 86400;
// The Gregorian calendar repeats itself every 400 years, which is a whole number of weeks.
inline constexpr int64_t kDaysPer400Years = 146097;

inline int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
inline int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

inline bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline int monthLength(int64_t y, int m) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
inline int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * kDaysPer400Years + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

inline Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, kDaysPer400Years);
  const int64_t doe = z - era * kDaysPer400Years;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

inline int weekday(int64_t days) { return static_cast<int>(floorMod(days + 4, 7)); }  // 1970-01-01: Thursday

}  // namespace logging::internal
