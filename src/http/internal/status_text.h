#pragma once
// The fixed texts of a reply's status line and "Date" field.

#include <string>

namespace http::internal {

// The reason phrase of the status codes this server sends; "" for any other.
const char* reasonPhrase(int code);

// `value` in decimal, zero-padded on the left to at least `width` digits.
void appendDigits(std::string& out, int value, int width);

// The current time as "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate).
void appendHttpDate(std::string& out);

}  // namespace http::internal
