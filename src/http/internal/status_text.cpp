/*
 * Fixed status-line and Date texts: reason phrases for a short list of codes, and the current UTC
 * time as an HTTP date assembled by hand from gmtime_r.
 */
#include "http/internal/status_text.h"

#include <charconv>
#include <ctime>

namespace http::internal {

const char* reasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

void appendDigits(std::string& out, int value, int width) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  // Zeros fill the gap, so 7 with width 2 gives "07"; a value already wider than `width` is
  // written whole.
  for (auto n = end - digits; n < width; ++n) out += '0';
  out.append(digits, end);
}

void appendHttpDate(std::string& out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // gmtime_r gives UTC; tm_wday and tm_mon are zero-based indexes into the tables, and tm_year
  // counts from 1900.
  time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  out += kDays[t.tm_wday];
  out += ", ";
  appendDigits(out, t.tm_mday, 2);
  out += ' ';
  out += kMonths[t.tm_mon];
  out += ' ';
  appendDigits(out, t.tm_year + 1900, 4);
  out += ' ';
  appendDigits(out, t.tm_hour, 2);
  out += ':';
  appendDigits(out, t.tm_min, 2);
  out += ':';
  appendDigits(out, t.tm_sec, 2);
  out += " GMT";
}

}  // namespace http::internal
