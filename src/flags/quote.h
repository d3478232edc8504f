#pragma once
// Quoted literals: text in double quotes with every byte an operator could misread escaped, as
// the usage summary shows a default value. Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace flags {

// True for code points of general category L, M, N, P or S, and for the ASCII space.
bool isPrintable(char32_t cp);

// `text` in double quotes: \" and \\; \a \b \f \n \r \t \v; \xHH for other bytes below 0x20 and
// for each byte that is not part of valid UTF-8; \uHHHH or \UHHHHHHHH for other non-printable
// code points; everything printable as it stands.
std::string quote(std::string_view text);

}  // namespace flags
