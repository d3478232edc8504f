#include "json/reader.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "base/decimal.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "json/internal/scan.h"

namespace json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNumberByte(unsigned char c) {
  // The subtraction wraps for bytes below '0', so one compare tests for a digit; c | 0x20 accepts
  // both e and E.
  return static_cast<unsigned>(c - '0') < 10 || c == '-' || c == '+' || c == '.' || (c | 0x20) == 'e';
}

// Encodes a code point as UTF-8: U+00E9 gives 0xC3 0xA9.
void appendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t hex4(const unsigned char* p) {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v = v * 16 + base::hexDigitValue(p[i]);
  }
  return v;
}

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u < 0xDC00; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u < 0xE000; }

// Appends the text of a string body (the bytes between its quotes, escapes still written out):
// escapes decoded, surrogates paired or replaced, and each byte that begins no well-formed UTF-8
// sequence replaced by U+FFFD.
void appendDecoded(std::string_view body, std::string& out) {
  auto p = reinterpret_cast<const unsigned char*>(body.data());
  auto end = p + body.size();
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p != '\\' && *p < 0x80) ++p;
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    if (*p >= 0x80) {
      std::size_t n = base::utf8SequenceLength(
          std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
      if (n == 0) {
        out += kReplacement;
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    // The checker accepts only complete escapes, so the escape letter and any four hex digits
    // after it lie inside the body.
    char e = static_cast<char>(p[1]);
    p += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t unit = hex4(p);
        p += 4;
        if (isHighSurrogate(unit) && end - p >= 6 && p[0] == '\\' && p[1] == 'u' && isLowSurrogate(hex4(p + 2))) {
          appendUtf8(0x10000 + ((unit - 0xD800) << 10) + (hex4(p + 2) - 0xDC00), out);
          p += 6;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
          out += kReplacement;
        } else {
          appendUtf8(unit, out);
        }
        break;
      }
      default: out += e; break;  // the quote, backslash and slash stand for themselves
    }
  }
}

}  // namespace

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::kObject: return "object";
    case Kind::kArray: return "array";
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kTrue:
    case Kind::kFalse: return "bool";
    case Kind::kNull: break;
  }
  return "null";
}

void Reader::skipSpace() {
  while (p_ < end_ && isSpace(static_cast<unsigned char>(*p_))) ++p_;
}

// In checked text only a minus sign or a digit can reach the default case.
Kind Reader::peek() {
  skipSpace();
  switch (*p_) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't': return Kind::kTrue;
    case 'f': return Kind::kFalse;
    case 'n': return Kind::kNull;
    default: return Kind::kNumber;
  }
}

void Reader::enter() {
  skipSpace();
  ++p_;
}

// Right after enter, the first call finds neither a comma nor a bracket and returns true without
// consuming anything; for "[1,2]" the calls give true, true, false.
bool Reader::more() {
  skipSpace();
  if (*p_ == ',') {
    ++p_;
    return true;
  }
  if (*p_ == ']' || *p_ == '}') {
    ++p_;
    return false;
  }
  return true;
}

std::string_view Reader::stringBody(bool& plain) {
  const char* start = p_;
  bool escaped = false;
  bool high = false;
  for (;;) {
    p_ = internal::findQuoteOrEscape(p_, end_, high);
    if (*p_ == '"') break;
    escaped = true;
    p_ += 2;  // a \u escape's digits need no special care: they are neither quote nor backslash
  }
  std::string_view body(start, p_ - start);
  ++p_;
  // A body without escapes that is ASCII or valid UTF-8 can be used directly; any other body must
  // go through appendDecoded.
  plain = !escaped && (!high || base::isValidUtf8(body));
  return body;
}

std::string_view Reader::key(std::string& scratch) {
  skipSpace();
  ++p_;
  bool plain;
  std::string_view body = stringBody(plain);
  skipSpace();
  ++p_;  // the colon
  // When the key was decoded, the returned view points into scratch and lasts only until scratch
  // is changed.
  if (plain) return body;
  scratch.clear();
  appendDecoded(body, scratch);
  return scratch;
}

void Reader::readString(std::string& out) {
  skipSpace();
  ++p_;
  bool plain;
  std::string_view body = stringBody(plain);
  if (plain) {
    out.assign(body);
  } else {
    out.clear();
    appendDecoded(body, out);
  }
}

std::string_view Reader::readNumber() {
  skipSpace();
  const char* start = p_;
  while (p_ < end_ && isNumberByte(static_cast<unsigned char>(*p_))) ++p_;
  return {start, static_cast<std::size_t>(p_ - start)};
}

void Reader::passString() {
  bool high = false;
  for (;;) {
    p_ = internal::findQuoteOrEscape(p_, end_, high);
    if (*p_ == '"') break;
    p_ += 2;
  }
  ++p_;
}

void Reader::skip() {
  switch (peek()) {
    case Kind::kString:
      ++p_;
      passString();
      return;
    case Kind::kObject:
    case Kind::kArray: {
      // The text is known to be well formed, so a count of open brackets is all the state that
      // passing over a container needs, however deep it goes.
      std::size_t depth = 0;
      // peek does not consume, so the first pass reads the opening bracket and sets the depth to
      // one. Strings are passed whole, so brackets inside them are not counted.
      do {
        switch (*p_++) {
          case '[':
          case '{': ++depth; break;
          case ']':
          case '}': --depth; break;
          case '"': passString(); break;
          default: break;
        }
      } while (depth != 0);
      return;
    }
    case Kind::kTrue:
    // The literals are four and five bytes long and have been checked already.
    case Kind::kNull: p_ += 4; return;
    case Kind::kFalse: p_ += 5; return;
    case Kind::kNumber: readNumber(); return;
  }
}

bool toDouble(std::string_view number, double& out) {
  double value;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec == std::errc()) {
    out = value;
    return true;
  }
  // Here from_chars has failed on a well-formed number, so the value is out of range. Too large
  // gives false; too small gives zero with the number's sign, so "-1e-400" gives -0.0.
  if (base::beyondLargest(number)) return false;
  out = number[0] == '-' ? -0.0 : 0.0;
  return true;
}

}  // namespace json
