#pragma once
// Walks a text that checkSyntax has accepted, value by value, without recursion. Nothing is
// checked again here: on any other text the behaviour is undefined.

#include <string>
#include <string_view>

namespace json {

enum class Kind : unsigned char { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

// The kind as a type mismatch names it: "object", "array", "string", "number", "bool", "null".
std::string_view kindName(Kind kind);

class Reader {
 public:
  explicit Reader(std::string_view checkedText)
      : p_(checkedText.data()), end_(checkedText.data() + checkedText.size()) {}

  // The kind of the value at the cursor, after any white space.
  Kind peek();

  // Steps into the array or object at the cursor.
  void enter();
  // Whether another element or member follows in the container just entered; consumes its
  // closing bracket when not.
  bool more();

  // Reads a member's key and its colon. The view is into the text, or into `scratch` when the
  // key had to be decoded.
  std::string_view key(std::string& scratch);

  // Replaces `out` with the decoded text of the string at the cursor.
  void readString(std::string& out);
  // The number at the cursor, exactly as written.
  std::string_view readNumber();
  // Passes over the value at the cursor, whatever it holds.
  void skip();
  // Whether the cursor is at the end of the text, white space not passed over.
  bool atEnd() const { return p_ == end_; }

 private:
  void skipSpace();
  // The cursor is past the opening quote; returns the body, and moves past the closing quote.
  std::string_view stringBody(bool& plain);
  // The cursor is past the opening quote; moves it past the closing quote.
  void passString();

  const char* p_;
  const char* end_;
};

// The nearest double, ties to even; a magnitude too small for a double gives zero of its sign or
// a subnormal. False, with `out` untouched, when the number is too large for a double.
bool toDouble(std::string_view number, double& out);

}  // namespace json
