#pragma once
// Local time for log lines. The zone is read from TZif files by this code rather than through the C
// library, so that choosing it never touches the process environment that child processes inherit.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace logging {

// One kind of local time: its offset east of UTC in seconds and whether it is daylight-saving time.
struct LocalType {
  int32_t utoff = 0;
  bool isdst = false;
  bool operator==(const LocalType&) const = default;
};

namespace internal {
struct Tzif;
}  // namespace internal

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
  explicit Zone(std::shared_ptr<const internal::Tzif> tzif) : tzif_(std::move(tzif)) {}

  std::shared_ptr<const internal::Tzif> tzif_;  // null for UTC
};

// The directories searched, in order, for a zone named by TZ.
std::span<const std::string> systemZoneDirs();

// Settles the zone from TZ's value (empty optional: TZ is not set). Not set: the file at
// localtimePath; "" or "UTC": UTC; a zone name: the first of dirs that holds a loadable file of that
// name. A leading ':' is dropped. An absolute path is loaded as it is; a relative name with a ".."
// component is refused, so TZ cannot reach outside the directories. Whatever cannot be loaded: UTC.
Zone loadZone(std::optional<std::string_view> tzEnv, std::span<const std::string> dirs, std::string_view localtimePath);

// "YYYY/MM/DD HH:MM:SS " of the instant in the zone: the year in at least four digits.
std::string formatPrefix(int64_t unixSeconds, const Zone& zone);

}  // namespace logging
