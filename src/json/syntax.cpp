#include "json/syntax.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "json/internal/scan.h"

namespace json {
namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10; }
bool isHex(unsigned char c) { return isDigit(c) || static_cast<unsigned>((c | 0x20) - 'a') < 6; }

// The offending byte between apostrophes: printable Latin-1 characters as themselves (in UTF-8),
// the rest as escapes, so that an operator can tell stray bytes apart in a log line.
std::string displayByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  switch (c) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\v': out += "\\v"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default:
      if (c >= 0x20 && c <= 0x7E) {
        out += static_cast<char>(c);
      } else if (c >= 0xA1 && c != 0xAD) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x20) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
  }
  out += '\'';
  return out;
}

base::Error invalidCharacter(unsigned char c, std::string_view context) {
  std::string text = "invalid character ";
  text += displayByte(c);
  text += ' ';
  text += context;
  return base::Error(std::move(text));
}

// One bit per open container (set: object), so that even a text of nothing but brackets needs
// an eighth of its size in stack.
class ContainerStack {
 public:
  void push(bool object) {
    if (depth_ / 64 == words_.size()) words_.push_back(0);
    std::uint64_t bit = 1ull << (depth_ % 64);
    if (object) {
      words_[depth_ / 64] |= bit;
    } else {
      words_[depth_ / 64] &= ~bit;
    }
    ++depth_;
  }
  void pop() { --depth_; }
  bool empty() const { return depth_ == 0; }
  std::size_t depth() const { return depth_; }
  bool topIsObject() const { return (words_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t depth_ = 0;
};

}  // namespace

class SyntaxChecker::Impl {
 public:
  // Checks on from where the last call stopped; `text` begins with every text given before. The
  // verdict is made when `whole`, and otherwise only on a fault no later byte can change.
  void run(std::string_view text, bool whole) {
    if (done_) return;
    begin_ = text.data();
    p_ = begin_ + at_;
    end_ = begin_ + text.size();
    whole_ = whole;
    base::Error err = check();
    if (!whole && atEnd()) {
      // The fault, or the end, is where the text arrived so far ends: the step that met it is
      // taken again when more has come.
      at_ = static_cast<std::size_t>(mark_ - begin_);
      state_ = markState_;
      return;
    }
    result_.error = std::move(err);
    done_ = true;
  }

  SyntaxCheck take() { return std::move(result_); }
  std::size_t elementsEnd() const { return elementsEnd_; }
  void dropPrefix(std::size_t n) {
    at_ -= n;
    elementsEnd_ -= n;
  }

 private:
  enum class State { kBeginValue, kBeginKey, kEndValue };

  // Runs until a fault or the end of the top-level value. Each step starts on a token and either
  // passes it whole or faults before changing the container stack or the count, so the step can
  // be taken again from its start.
  base::Error check() {
    std::size_t& topLevelLength = result_.topLevelLength;
    State& state = state_;
    for (;;) {
      mark_ = p_;
      markState_ = state;
      switch (state) {
        case State::kBeginValue: {
          skipSpace();
          if (atEnd()) return base::Error(std::string(kUnexpectedEnd));
          unsigned char c = peek();
          switch (c) {
            case '[':
              ++p_;
              skipSpace();
              if (atEnd()) return base::Error(std::string(kUnexpectedEnd));
              if (peek() == ']') {
                ++p_;
                state = State::kEndValue;
                break;
              }
              stack_.push(false);
              if (stack_.depth() == 1) topLevelLength = 1;
              break;  // a value begins here
            case '{':
              ++p_;
              skipSpace();
              if (atEnd()) return base::Error(std::string(kUnexpectedEnd));
              if (peek() == '}') {
                ++p_;
                state = State::kEndValue;
                break;
              }
              stack_.push(true);
              state = State::kBeginKey;
              break;
            case '"':
              if (auto err = string(); err.failed()) return err;
              state = State::kEndValue;
              break;
            case 't':
              if (auto err = literal("true", kTrue); err.failed()) return err;
              state = State::kEndValue;
              break;
            case 'f':
              if (auto err = literal("false", kFalse); err.failed()) return err;
              state = State::kEndValue;
              break;
            case 'n':
              if (auto err = literal("null", kNull); err.failed()) return err;
              state = State::kEndValue;
              break;
            default:
              if (c == '-' || isDigit(c)) {
                if (auto err = number(); err.failed()) return err;
                // Only a number can end at the end of what has arrived and still go on.
                if (!whole_ && atEnd()) return base::Error(std::string(kUnexpectedEnd));
                state = State::kEndValue;
                break;
              }
              return invalidCharacter(c, "looking for beginning of value");
          }
          break;
        }
        case State::kBeginKey: {
          skipSpace();
          if (atEnd()) return base::Error(std::string(kUnexpectedEnd));
          if (peek() != '"') return invalidCharacter(peek(), "looking for beginning of object key string");
          if (auto err = string(); err.failed()) return err;
          skipSpace();
          if (atEnd()) return base::Error(std::string(kUnexpectedEnd));
          if (peek() != ':') return invalidCharacter(peek(), "after object key");
          ++p_;
          state = State::kBeginValue;
          break;
        }
        case State::kEndValue: {
          if (stack_.depth() == 1 && !stack_.topIsObject()) elementsEnd_ = static_cast<std::size_t>(p_ - begin_);
          skipSpace();
          if (stack_.empty()) {
            if (!atEnd()) return invalidCharacter(peek(), "after top-level value");
            return {};
          }
          if (atEnd()) return base::Error(std::string(kUnexpectedEnd));
          unsigned char c = peek();
          if (stack_.topIsObject()) {
            if (c == ',') {
              ++p_;
              state = State::kBeginKey;
            } else if (c == '}') {
              ++p_;
              stack_.pop();
            } else {
              return invalidCharacter(c, "after object key:value pair");
            }
          } else {
            if (c == ',') {
              ++p_;
              if (stack_.depth() == 1) ++topLevelLength;
              state = State::kBeginValue;
            } else if (c == ']') {
              ++p_;
              stack_.pop();
            } else {
              return invalidCharacter(c, "after array element");
            }
          }
          break;
        }
      }
    }
  }

  // The cursor is on the opening quote.
  base::Error string() {
    ++p_;
    for (;;) {
      p_ = internal::findStringStop(p_, end_);
      if (atEnd()) return base::Error(std::string(kUnexpectedEnd));
      unsigned char c = peek();
      ++p_;
      if (c == '"') return {};
      if (c < 0x20) return invalidCharacter(c, "in string literal");
      // A backslash: the output may not stop here, since a space could not follow it either.
      if (atEnd()) return invalidCharacter(' ', "in string escape code");
      c = peek();
      ++p_;
      switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          for (int i = 0; i < 4; ++i) {
            if (atEnd()) return invalidCharacter(' ', "in \\u hexadecimal character escape");
            if (!isHex(peek())) return invalidCharacter(peek(), "in \\u hexadecimal character escape");
            ++p_;
          }
          break;
        default:
          return invalidCharacter(c, "in string escape code");
      }
    }
  }

  // The cursor is on the minus sign or the first digit. What follows the number is left to the
  // caller, so that "01" faults as a second value after the first.
  base::Error number() {
    if (peek() == '-') {
      ++p_;
      if (auto err = needDigit("in numeric literal"); err.failed()) return err;
    }
    if (peek() == '0') {
      ++p_;
    } else {
      skipDigits();
    }
    if (!atEnd() && peek() == '.') {
      ++p_;
      if (auto err = needDigit("after decimal point in numeric literal"); err.failed()) return err;
      skipDigits();
    }
    if (!atEnd() && (peek() | 0x20) == 'e') {
      ++p_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++p_;
      if (auto err = needDigit("in exponent of numeric literal"); err.failed()) return err;
      skipDigits();
    }
    return {};
  }

  base::Error needDigit(std::string_view context) {
    if (atEnd()) return invalidCharacter(' ', context);
    if (!isDigit(peek())) return invalidCharacter(peek(), context);
    return {};
  }

  void skipDigits() {
    while (!atEnd() && isDigit(peek())) ++p_;
  }

  // The cursor is on the literal's first letter; contexts[i] is the context while letter i + 1
  // is awaited.
  base::Error literal(std::string_view word, const std::string_view* contexts) {
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (atEnd()) return invalidCharacter(' ', contexts[i - 1]);
      if (peek() != static_cast<unsigned char>(word[i])) return invalidCharacter(peek(), contexts[i - 1]);
      ++p_;
    }
    return {};
  }

  static constexpr std::string_view kTrue[] = {
      "in literal true (expecting 'r')", "in literal true (expecting 'u')", "in literal true (expecting 'e')"};
  static constexpr std::string_view kFalse[] = {
      "in literal false (expecting 'a')", "in literal false (expecting 'l')", "in literal false (expecting 's')",
      "in literal false (expecting 'e')"};
  static constexpr std::string_view kNull[] = {
      "in literal null (expecting 'u')", "in literal null (expecting 'l')", "in literal null (expecting 'l')"};

  bool atEnd() const { return p_ == end_; }
  unsigned char peek() const { return static_cast<unsigned char>(*p_); }
  void skipSpace() {
    while (!atEnd() && isSpace(peek())) ++p_;
  }

  const char* begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool whole_ = true;
  std::size_t elementsEnd_ = 0;  // just past the last element of the top-level array checked whole
  std::size_t at_ = 0;  // where the next run starts, as an offset: the text may move between runs
  State state_ = State::kBeginValue;
  const char* mark_ = nullptr;  // the start of the step under way, and its state
  State markState_ = State::kBeginValue;
  ContainerStack stack_;
  SyntaxCheck result_;
  bool done_ = false;
};

SyntaxChecker::SyntaxChecker() : impl_(std::make_unique<Impl>()) {}
SyntaxChecker::~SyntaxChecker() = default;
SyntaxChecker::SyntaxChecker(SyntaxChecker&&) noexcept = default;
SyntaxChecker& SyntaxChecker::operator=(SyntaxChecker&&) noexcept = default;

void SyntaxChecker::advance(std::string_view textSoFar) { impl_->run(textSoFar, false); }

std::size_t SyntaxChecker::elementsEnd() const { return impl_->elementsEnd(); }

void SyntaxChecker::dropPrefix(std::size_t n) { impl_->dropPrefix(n); }

SyntaxCheck SyntaxChecker::finish(std::string_view text) {
  impl_->run(text, true);
  return impl_->take();
}

SyntaxCheck checkSyntax(std::string_view text) {
  SyntaxChecker checker;
  return checker.finish(text);
}

}  // namespace json
