#include "log/zone.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <tuple>

namespace logging {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// The Gregorian calendar repeats itself every 400 years, which is a whole number of weeks.
constexpr int64_t kDaysPer400Years = 146097;
// Real zone files are a few kilobytes; the cap keeps a stray TZ from pulling in a large file.
constexpr size_t kMaxZoneFileBytes = 1 << 20;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int monthLength(int64_t y, int m) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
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

Civil civilFromDays(int64_t z) {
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

int weekday(int64_t days) { return static_cast<int>(floorMod(days + 4, 7)); }  // 1970-01-01: Thursday

// ---- POSIX TZ rule text ----

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool at(char c) const { return !done() && s_[i_] == c; }
  bool atDigit() const { return !done() && s_[i_] >= '0' && s_[i_] <= '9'; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  char next() { return s_[i_++]; }
  bool peekIs(bool (*pred)(char)) const { return !done() && pred(s_[i_]); }

  // An unsigned decimal of 1 to maxDigits digits.
  std::optional<int> number(int maxDigits) {
    int value = 0;
    int digits = 0;
    while (digits < maxDigits && atDigit()) {
      value = value * 10 + (next() - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool isLetter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
bool isQuotedNameChar(char ch) { return isLetter(ch) || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-'; }

// A zone abbreviation: three or more letters, or "<...>" holding three or more letters, digits and signs.
bool parseName(Cursor& c) {
  const bool inBrackets = c.eat('<');
  int length = 0;
  while (c.peekIs(inBrackets ? isQuotedNameChar : isLetter)) {
    c.next();
    ++length;
  }
  if (inBrackets && !c.eat('>')) return false;
  return length >= 3;
}

// [+-]hh[:mm[:ss]] in seconds.
std::optional<int32_t> parseClock(Cursor& c, int maxHours) {
  int sign = 1;
  if (c.eat('-')) {
    sign = -1;
  } else {
    c.eat('+');
  }
  const auto hours = c.number(maxHours >= 100 ? 3 : 2);
  if (!hours || *hours > maxHours) return std::nullopt;
  int minutes = 0;
  int seconds = 0;
  if (c.eat(':')) {
    const auto mm = c.number(2);
    if (!mm || *mm > 59) return std::nullopt;
    minutes = *mm;
    if (c.eat(':')) {
      const auto ss = c.number(2);
      if (!ss || *ss > 59) return std::nullopt;
      seconds = *ss;
    }
  }
  return sign * (*hours * 3600 + minutes * 60 + seconds);
}

}  // namespace

int64_t PosixRule::Date::dayInYear(int64_t year) const {
  switch (kind) {
    case Kind::kJulianNoLeap:
      return day - 1 + (isLeap(year) && day >= 60 ? 1 : 0);
    case Kind::kDayOfYear:
      return day;
    case Kind::kMonthWeekDay:
      break;
  }
  const int64_t first = daysFromCivil(year, month, 1);
  int64_t offset = (day - weekday(first) + 7) % 7 + int64_t{week - 1} * 7;
  while (offset >= monthLength(year, month)) offset -= 7;
  return first - daysFromCivil(year, 1, 1) + offset;
}

std::optional<PosixRule> PosixRule::parse(std::string_view text) {
  Cursor c(text);
  auto date = [&c]() -> std::optional<Date> {
    Date d;
    if (c.eat('J')) {
      d.kind = Date::Kind::kJulianNoLeap;
      const auto n = c.number(3);
      if (!n || *n < 1 || *n > 365) return std::nullopt;
      d.day = *n;
    } else if (c.eat('M')) {
      d.kind = Date::Kind::kMonthWeekDay;
      const auto m = c.number(2);
      if (!m || *m < 1 || *m > 12 || !c.eat('.')) return std::nullopt;
      const auto w = c.number(1);
      if (!w || *w < 1 || *w > 5 || !c.eat('.')) return std::nullopt;
      const auto wd = c.number(1);
      if (!wd || *wd > 6) return std::nullopt;
      d.month = *m;
      d.week = *w;
      d.day = *wd;
    } else {
      d.kind = Date::Kind::kDayOfYear;
      const auto n = c.number(3);
      if (!n || *n > 365) return std::nullopt;
      d.day = *n;
    }
    if (c.eat('/')) {
      const auto t = parseClock(c, 167);
      if (!t) return std::nullopt;
      d.time = *t;
    }
    return d;
  };

  PosixRule rule;
  if (!parseName(c)) return std::nullopt;
  const auto stdOffset = parseClock(c, 24);
  if (!stdOffset) return std::nullopt;
  rule.std_ = {-*stdOffset, false};
  if (c.done()) return rule;

  if (!parseName(c)) return std::nullopt;
  LocalType dst{rule.std_.utoff + 3600, true};
  if (!c.done() && !c.at(',')) {
    const auto dstOffset = parseClock(c, 24);
    if (!dstOffset) return std::nullopt;
    dst.utoff = -*dstOffset;
  }
  rule.dst_ = dst;
  if (c.done()) {
    // No dates given: the customary United States rule.
    rule.start_ = {Date::Kind::kMonthWeekDay, 0, 2, 3, 2 * 3600};
    rule.end_ = {Date::Kind::kMonthWeekDay, 0, 1, 11, 2 * 3600};
    return rule;
  }
  if (!c.eat(',')) return std::nullopt;
  const auto start = date();
  if (!start || !c.eat(',')) return std::nullopt;
  const auto end = date();
  if (!end || !c.done()) return std::nullopt;
  rule.start_ = *start;
  rule.end_ = *end;
  return rule;
}

LocalType PosixRule::at(int64_t unixSeconds) const {
  if (!dst_) return std_;
  // Only the position within a 400-year cycle matters; folding into one keeps the sums small.
  const int64_t t = floorMod(unixSeconds, kDaysPer400Years * kSecondsPerDay);
  const int64_t year = civilFromDays(floorDiv(t + std_.utoff, kSecondsPerDay)).year;
  // The latest change at or before t decides. Transition times may lie up to a week away from their
  // day, so the neighbouring years' changes take part too. When a year's end meets the next year's
  // start (daylight time all year), the start wins.
  std::tuple<int64_t, int, bool> latest{INT64_MIN, 0, false};
  for (int64_t y = year - 1; y <= year + 1; ++y) {
    const int64_t jan1 = daysFromCivil(y, 1, 1);
    const int64_t start = (jan1 + start_.dayInYear(y)) * kSecondsPerDay + start_.time - std_.utoff;
    const int64_t end = (jan1 + end_.dayInYear(y)) * kSecondsPerDay + end_.time - dst_->utoff;
    for (const auto& change : {std::tuple{end, 0, false}, std::tuple{start, 1, true}}) {
      if (std::get<0>(change) <= t && change > latest) latest = change;
    }
  }
  return std::get<2>(latest) ? *dst_ : std_;
}

// ---- TZif ----

namespace {

class Bytes {
 public:
  explicit Bytes(std::string_view d) : d_(d) {}
  size_t left() const { return d_.size() - pos_; }
  size_t pos() const { return pos_; }
  void skip(size_t n) { pos_ += n; }
  uint64_t be(int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(d_[pos_++]);
    return v;
  }
  std::string_view rest() const { return d_.substr(pos_); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

  size_t blockSize(size_t timeSize) const {
    return size_t{timecnt} * (timeSize + 1) + size_t{typecnt} * 6 + charcnt +
           size_t{leapcnt} * (timeSize + 4) + isstdcnt + isutcnt;
  }
};

std::optional<Header> readHeader(Bytes& in) {
  if (in.left() < 44 || in.rest().substr(0, 4) != "TZif") return std::nullopt;
  in.skip(4);
  Header h;
  h.version = static_cast<char>(in.be(1));
  if (h.version != 0 && (h.version < '2' || h.version > '4')) return std::nullopt;
  in.skip(15);
  h.isutcnt = static_cast<uint32_t>(in.be(4));
  h.isstdcnt = static_cast<uint32_t>(in.be(4));
  h.leapcnt = static_cast<uint32_t>(in.be(4));
  h.timecnt = static_cast<uint32_t>(in.be(4));
  h.typecnt = static_cast<uint32_t>(in.be(4));
  h.charcnt = static_cast<uint32_t>(in.be(4));
  return h;
}

base::Error malformed() { return base::Error("malformed zone file"); }

}  // namespace

base::Result<Zone> Zone::fromTzif(std::string_view bytes) {
  Bytes in(bytes);
  auto header = readHeader(in);
  if (!header) return malformed();
  size_t timeSize = 4;
  if (header->version != 0) {
    // The first block serves readers of version 1 only; the 64-bit block after it is complete.
    if (in.left() < header->blockSize(4)) return malformed();
    in.skip(header->blockSize(4));
    header = readHeader(in);
    if (!header) return malformed();
    timeSize = 8;
  }
  const Header& h = *header;
  if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt == 0 || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) ||
      (h.isutcnt != 0 && h.isutcnt != h.typecnt) || in.left() < h.blockSize(timeSize)) {
    return malformed();
  }

  Zone zone;
  zone.transitions_.reserve(h.timecnt);
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    const uint64_t raw = in.be(static_cast<int>(timeSize));
    const int64_t t = timeSize == 4 ? int64_t{static_cast<int32_t>(raw)} : static_cast<int64_t>(raw);
    if (!zone.transitions_.empty() && t <= zone.transitions_.back()) return malformed();
    zone.transitions_.push_back(t);
  }
  zone.transitionType_.reserve(h.timecnt);
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    const auto type = static_cast<uint8_t>(in.be(1));
    if (type >= h.typecnt) return malformed();
    zone.transitionType_.push_back(type);
  }
  zone.types_.reserve(h.typecnt);
  for (uint32_t i = 0; i < h.typecnt; ++i) {
    const auto utoff = static_cast<int32_t>(static_cast<uint32_t>(in.be(4)));
    const auto isdst = in.be(1);
    const auto desigidx = in.be(1);
    if (utoff == INT32_MIN || isdst > 1 || desigidx >= h.charcnt) return malformed();
    zone.types_.push_back({utoff, isdst == 1});
  }
  in.skip(h.charcnt + size_t{h.leapcnt} * (timeSize + 4) + h.isstdcnt + h.isutcnt);

  const auto firstStandard =
      std::find_if(zone.types_.begin(), zone.types_.end(), [](const LocalType& t) { return !t.isdst; });
  zone.beforeFirst_ = firstStandard != zone.types_.end() ? *firstStandard : zone.types_.front();

  if (timeSize == 8) {
    // The footer: a newline, a POSIX TZ rule (possibly empty), a newline.
    const std::string_view rest = in.rest();
    const size_t close = rest.find('\n', 1);
    if (rest.empty() || rest.front() != '\n' || close == std::string_view::npos) return malformed();
    const std::string_view text = rest.substr(1, close - 1);
    if (!text.empty()) {
      zone.rule_ = PosixRule::parse(text);
      if (!zone.rule_) return malformed();
    }
  }
  return zone;
}

LocalType Zone::at(int64_t unixSeconds) const {
  if (types_.empty()) return {};
  if (transitions_.empty()) return rule_ ? rule_->at(unixSeconds) : beforeFirst_;
  if (unixSeconds < transitions_.front()) return beforeFirst_;
  if (rule_ && unixSeconds > transitions_.back()) return rule_->at(unixSeconds);
  const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), unixSeconds);
  return types_[transitionType_[static_cast<size_t>(after - transitions_.begin()) - 1]];
}

// ---- choosing the zone ----

namespace {

// Only regular files are read: a FIFO or a device named by TZ must not block or flood the logger.
std::optional<std::string> readZoneFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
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
  if (hasParentComponent(name)) return Zone::utc();

  for (const std::string& dir : dirs) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    if (auto zone = loadFile(path)) return std::move(*zone);
  }
  return Zone::utc();
}

std::string formatPrefix(int64_t unixSeconds, const Zone& zone) {
  // Split before adding the offset so that no sum can overflow, whatever the instant.
  int64_t days = floorDiv(unixSeconds, kSecondsPerDay);
  int64_t secondOfDay = floorMod(unixSeconds, kSecondsPerDay) + zone.offsetAt(unixSeconds);
  days += floorDiv(secondOfDay, kSecondsPerDay);
  secondOfDay = floorMod(secondOfDay, kSecondsPerDay);
  const Civil date = civilFromDays(days);

  std::string out;
  out.reserve(24);
  char year[24];
  const uint64_t magnitude =
      date.year < 0 ? uint64_t{0} - static_cast<uint64_t>(date.year) : static_cast<uint64_t>(date.year);
  const auto [end, ec] = std::to_chars(year, year + sizeof year, magnitude);
  (void)ec;
  const size_t digits = static_cast<size_t>(end - year);
  if (date.year < 0) out += '-';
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
