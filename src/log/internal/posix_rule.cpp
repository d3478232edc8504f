/*
 * Parses a POSIX TZ rule with a cursor over its text and answers which local type holds at a Unix
 * time. parse reads the standard name and offset, then, if present, the daylight name, its offset
 * and two dates; Date::dayInYear later turns each date into a day of a given year with the
 * calendar helpers. at folds the instant into one 400-year cycle, picks its year from standard
 * local time, and takes the latest start or end change at or before it among that year and its
 * neighbours.
 */
#include "log/internal/posix_rule.h"

#include <cstdint>
#include <tuple>

#include "log/internal/calendar.h"

namespace logging::internal {
namespace {

// A position in the rule text; at, atDigit, eat and peekIs never read past the end, and next is
// only called after one of them has matched.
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
    // Stops after maxDigits even when more digits follow: "1234" with maxDigits 3 gives 123 and
    // leaves "4" unread for what comes next.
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
  // Inside angle brackets digits and signs count too, so "<+0330>" has five characters; the length
  // test comes only after the closing '>'.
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
  // Three hour digits are read only when the caller allows 100 hours or more, as transition times
  // do with 167.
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
  // Example: "-1:30" gives -(3600 + 1800) = -5400.
  return sign * (*hours * 3600 + minutes * 60 + seconds);
}

}  // namespace

int64_t PosixRule::Date::dayInYear(int64_t year) const {
  switch (kind) {
    // Jn never counts February 29: J60 is March 1, 0-based day 59, or 60 in a leap year.
    case Kind::kJulianNoLeap: return day - 1 + (isLeap(year) && day >= 60 ? 1 : 0);
    case Kind::kDayOfYear: return day;
    case Kind::kMonthWeekDay: break;
  }
  const int64_t first = daysFromCivil(year, month, 1);
  // Days from the 1st to the first wanted weekday, where weekday gives 0 for Sunday, plus whole
  // weeks; week 5 can overshoot and is pulled back a week at a time into the month, giving the
  // last such weekday. Example: March 2024 starts on Friday (5), so M3.2.0 gives (0 - 5 + 7) % 7 +
  // 7 = 9, March 10.
  int64_t offset = (day - weekday(first) + 7) % 7 + int64_t{week - 1} * 7;
  while (offset >= monthLength(year, month)) offset -= 7;
  // Turns the offset within the month into a day count from January 1.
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
      // The time may carry a sign and reach 167 hours, so a change can fall days before or after
      // its day.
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
  // POSIX offsets count west of UTC, so "EST5" stores a UTC offset of -18000.
  rule.std_ = {-*stdOffset, false};
  // With no daylight part the rule is a fixed offset.
  if (c.done()) return rule;

  if (!parseName(c)) return std::nullopt;
  // Daylight time is one hour ahead of standard time unless an offset follows its name.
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
  // Nothing may follow the end date.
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
    // A start is given in standard time and an end in daylight time, so each is turned into UTC
    // with the offset in force just before it. Example: std utoff -18000 and start M3.2.0/2 put
    // the change at 02:00 + 5 h = 07:00 UTC.
    const int64_t start = (jan1 + start_.dayInYear(y)) * kSecondsPerDay + start_.time - std_.utoff;
    const int64_t end = (jan1 + end_.dayInYear(y)) * kSecondsPerDay + end_.time - dst_->utoff;
    // Tuples compare by time first and then by the middle field, which is how a start ranks above
    // an end at the same instant.
    for (const auto& change : {std::tuple{end, 0, false}, std::tuple{start, 1, true}}) {
      if (std::get<0>(change) <= t && change > latest) latest = change;
    }
  }
  // If no change lies at or before t, latest keeps its initial false and standard time is
  // returned.
  return std::get<2>(latest) ? *dst_ : std_;
}

}  // namespace logging::internal
