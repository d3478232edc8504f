/*
 * Settles the log zone from TZ and formats the date prefix of a log line. loadZone picks which
 * file, if any, to read; readZoneFile reads it within a size cap, loadFile parses it with
 * Zone::fromTzif, and any failure on that path yields UTC. A Zone without parsed data answers
 * every instant with offset zero, so formatPrefix prints UTC for it.
 */
#include "log/zone.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

#include "log/internal/calendar.h"
#include "log/internal/tzif.h"

namespace logging {

base::Result<Zone> Zone::fromTzif(std::string_view bytes) {
  auto tzif = internal::parseTzif(bytes);
  if (!tzif.ok()) return tzif.error();
  return Zone(std::make_shared<const internal::Tzif>(std::move(tzif).value()));
}

LocalType Zone::at(int64_t unixSeconds) const { return tzif_ ? tzif_->at(unixSeconds) : LocalType{}; }

// ---- choosing the zone ----

namespace {

// Real zone files are a few kilobytes; the cap keeps a stray TZ from pulling in a large file.
constexpr size_t kMaxZoneFileBytes = 1 << 20;

// Only regular files are read: a FIFO or a device named by TZ must not block or flood the logger.
std::optional<std::string> readZoneFile(const std::string& path) {
  // c_str() ends at the first NUL byte, so a name holding one would open a shorter, different
  // path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // O_NONBLOCK keeps the open itself from waiting on a FIFO with no writer; the S_ISREG check
  // below then turns it away.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxZoneFileBytes) {
    return std::nullopt;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    // The size is checked again while reading, since the file can grow after fstat.
    if (data.size() > kMaxZoneFileBytes) return std::nullopt;
  }
}

std::optional<Zone> loadFile(const std::string& path) {
  const auto bytes = readZoneFile(path);
  if (!bytes) return std::nullopt;
  auto zone = Zone::fromTzif(*bytes);
  if (!zone.ok()) return std::nullopt;
  return std::move(zone).value();
}

bool hasParentComponent(std::string_view name) {
  size_t begin = 0;
  while (begin <= name.size()) {
    size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(begin, end - begin) == "..") return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace

std::span<const std::string> systemZoneDirs() {
  static const std::array<std::string, 3> kDirs{"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/",
                                                "/usr/lib/locale/TZ/"};
  return kDirs;
}

Zone loadZone(std::optional<std::string_view> tzEnv, std::span<const std::string> dirs,
              std::string_view localtimePath) {
  if (!tzEnv) return loadFile(std::string(localtimePath)).value_or(Zone::utc());
  std::string_view name = *tzEnv;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty() || name == "UTC") return Zone::utc();
  if (name.front() == '/') return loadFile(std::string(name)).value_or(Zone::utc());
  // Only a whole component equal to ".." counts: "Europe/../../etc/x" and ".." are refused, while
  // "a..b" passes.
  if (hasParentComponent(name)) return Zone::utc();

  for (const std::string& dir : dirs) {
    std::string path = dir;
    // A dir without a trailing slash gets one, so "/zones" and "Europe/Paris" give
    // "/zones/Europe/Paris".
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    if (auto zone = loadFile(path)) return std::move(*zone);
  }
  return Zone::utc();
}

std::string formatPrefix(int64_t unixSeconds, const Zone& zone) {
  using internal::floorDiv, internal::floorMod, internal::kSecondsPerDay;
  // Split before adding the offset so that no sum can overflow, whatever the instant.
  int64_t days = floorDiv(unixSeconds, kSecondsPerDay);
  // The offset is added to a value below 86400, which keeps the sum small. For example, -1 with
  // offset +3600 gives days -1 and 89999 seconds. The next two lines carry that to day 0 at 3599,
  // printed as 1970/01/01 00:59:59.
  int64_t secondOfDay = floorMod(unixSeconds, kSecondsPerDay) + zone.offsetAt(unixSeconds);
  days += floorDiv(secondOfDay, kSecondsPerDay);
  secondOfDay = floorMod(secondOfDay, kSecondsPerDay);
  const internal::Civil date = internal::civilFromDays(days);

  std::string out;
  out.reserve(24);
  char year[24];
  // The magnitude is taken in unsigned arithmetic, so even the most negative year can be negated.
  const uint64_t magnitude =
      date.year < 0 ? uint64_t{0} - static_cast<uint64_t>(date.year) : static_cast<uint64_t>(date.year);
  const auto [end, ec] = std::to_chars(year, year + sizeof year, magnitude);
  (void)ec;
  const size_t digits = static_cast<size_t>(end - year);
  if (date.year < 0) out += '-';
  // Years below four digits are zero-padded after the sign: 5 prints as 0005 and -5 as -0005.
  if (digits < 4) out.append(4 - digits, '0');
  out.append(year, digits);
  auto two = [&out](int64_t v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  out += '/';
  two(date.month);
  out += '/';
  two(date.day);
  out += ' ';
  two(secondOfDay / 3600);
  out += ':';
  two(secondOfDay / 60 % 60);
  out += ':';
  two(secondOfDay % 60);
  out += ' ';
  return out;
}

}  // namespace logging
