#pragma once
// Local time for log lines. The zone is read from TZif files by this code rather than through the C
// library, so that choosing it never touches the process environment that child processes inherit.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace logging {

// One kind of local time: its offset east of UTC in seconds and whether it is daylight-saving time.
struct LocalType {
  int32_t utoff = 0;
  bool isdst = false;
  bool operator==(const LocalType&) const = default;
};

// A POSIX TZ rule, "std offset [dst [offset] [,start[/time],end[/time]]]", as found in the footer
// of TZif files of version 2 and later.
class PosixRule {
 public:
  // Empty when the text is not a rule this parser understands in full.
  static std::optional<PosixRule> parse(std::string_view text);

  LocalType at(int64_t unixSeconds) const;

 private:
  struct Date {
    enum class Kind { kJulianNoLeap, kDayOfYear, kMonthWeekDay } kind = Kind::kMonthWeekDay;
    int day = 0;    // Jn: 1..365; n: 0..365; Mm.w.d: d, 0 (Sunday)..6
    int week = 0;   // Mm.w.d: 1..5, 5 meaning the last
    int month = 0;  // Mm.w.d: 1..12
    int32_t time = 2 * 3600;  // seconds after local midnight, may be negative or beyond a day
    int64_t dayInYear(int64_t year) const;  // 0-based; may fall into the next year for n = 365
  };

  LocalType std_;
  std::optional<LocalType> dst_;
  Date start_;
  Date end_;
};

// An immutable value once made: safe to read from any number of threads.
class Zone {
 public:
  Zone() = default;  // UTC
  static Zone utc() { return Zone(); }
  // Reads a whole TZif file (versions 1 to 4); an error for anything malformed.
  static base::Result<Zone> fromTzif(std::string_view bytes);

  LocalType at(int64_t unixSeconds) const;
  int32_t offsetAt(int64_t unixSeconds) const { return at(unixSeconds).utoff; }

 private:
  std::vector<int64_t> transitions_;    // ascending
  std::vector<uint8_t> transitionType_;  // index into types_, one per transition
  std::vector<LocalType> types_;        // empty only for UTC
  LocalType beforeFirst_;
  std::optional<PosixRule> rule_;       // after the last transition
};

// The directories searched, in order, for a zone named by TZ.
std::span<const std::string> systemZoneDirs();

// Settles the zone from TZ's value (empty optional: TZ is not set). Not set: the file at
// localtimePath; "" or "UTC": UTC; a zone name: the first of dirs that holds a loadable file of that
// name. A leading ':' is dropped. An absolute path is loaded as it is; a relative name with a ".."
// component is refused, so TZ cannot reach outside the directories. Whatever cannot be loaded: UTC.
Zone loadZone(std::optional<std::string_view> tzEnv, std::span<const std::string> dirs,
              std::string_view localtimePath);

// "YYYY/MM/DD HH:MM:SS " of the instant in the zone: the year in at least four digits.
std::string formatPrefix(int64_t unixSeconds, const Zone& zone);

}  // namespace logging
