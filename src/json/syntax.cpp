#include "json/syntax.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "json/internal/scan.h"

namespace json {
namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10; }

// The offending byte between apostrophes: printable Latin-1 characters as themselves (in UTF-8),
// the rest as escapes, so that an operator can tell stray bytes apart in a log line.
std::string displayByte(unsigned char c) {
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
        base::appendHex(out, c, 2);
      } else {
        out += "\\u00";
        base::appendHex(out, c, 2);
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
      // The fault, or the end, is where the text arrived so far ends: the check is taken up again
      // from the last point it can go on from when more has come.
      at_ = static_cast<std::size_t>(mark_ - begin_);
      state_ = markState_;
      return;
    }
    failed_ = err.failed();
    result_.error = std::move(err);
    done_ = true;
  }

  SyntaxCheck take() { return std::move(result_); }
  bool failed() const { return failed_; }
  std::size_t passed() const { return at_; }
  std::size_t elementsEnd() const { return elementsEnd_; }
  void dropPrefix(std::size_t n) {
    at_ -= n;
    elementsEnd_ = elementsEnd_ > n ? elementsEnd_ - n : 0;
  }

 private:
  // Between tokens, then inside a string (outside its escapes), then inside a number: after its
  // minus sign, its leading zero, a digit of its integer part, its decimal point, a digit of its
  // fraction, its exponent's letter, the exponent's sign, a digit of the exponent.
  // clang-format off
  enum class State {
    kBeginValue, kArrayStart, kObjectStart, kBeginKey, kAfterKey, kEndValue,
    kString,
    kMinus, kZero, kInteger, kPoint, kFraction, kExponentMark, kExponentSign, kExponent,
  };
  // clang-format on

  // Runs until a fault or the end of the top-level value. Each step either passes what it reads
  // whole or faults before changing the container stack or the count, so the check can be taken
  // up again where the step began; a step begins after white space and at any byte of a string
  // or number that is not part of an escape, so what is cut off and read again is at most a
  // literal or an escape.
  base::Error check() {
    std::size_t& topLevelLength = result_.topLevelLength;
    State& state = state_;
    for (;;) {
      if (state < State::kString) skipSpace();
      resumeHere();
      switch (state) {
        case State::kBeginValue: {
          if (atEnd()) return unexpectedEnd();
          unsigned char c = peek();
          switch (c) {
            case '[':
              ++p_;
              stack_.push(false);
              state = State::kArrayStart;
              break;
            case '{':
              ++p_;
              stack_.push(true);
              state = State::kObjectStart;
              break;
            case '"':
              ++p_;
              inKey_ = false;
              state = State::kString;
              break;
            case 't':
              if (auto err = literal("true", kTrue); err.failed()) return err;
              endValue();
              break;
            case 'f':
              if (auto err = literal("false", kFalse); err.failed()) return err;
              endValue();
              break;
            case 'n':
              if (auto err = literal("null", kNull); err.failed()) return err;
              endValue();
              break;
            default:
              if (c == '-') {
                state = State::kMinus;
              } else if (c == '0') {
                state = State::kZero;
              } else if (isDigit(c)) {
                state = State::kInteger;
              } else {
                return invalidCharacter(c, "looking for beginning of value");
              }
              ++p_;
          }
          break;
        }
        case State::kArrayStart:
          if (atEnd()) return unexpectedEnd();
          if (peek() == ']') {
            closeContainer();
            break;
          }
          if (stack_.depth() == 1) topLevelLength = 1;
          state = State::kBeginValue;
          break;
        case State::kObjectStart:
          if (atEnd()) return unexpectedEnd();
          if (peek() == '}') {
            closeContainer();
            break;
          }
          state = State::kBeginKey;
          break;
        case State::kBeginKey:
          if (atEnd()) return unexpectedEnd();
          if (peek() != '"') return invalidCharacter(peek(), "looking for beginning of object key string");
          ++p_;
          inKey_ = true;
          state = State::kString;
          break;
        case State::kAfterKey:
          if (atEnd()) return unexpectedEnd();
          if (peek() != ':') return invalidCharacter(peek(), "after object key");
          ++p_;
          state = State::kBeginValue;
          break;
        case State::kEndValue: {
          if (stack_.empty()) {
            if (!atEnd()) return invalidCharacter(peek(), "after top-level value");
            return {};
          }
          if (atEnd()) return unexpectedEnd();
          unsigned char c = peek();
          if (stack_.topIsObject()) {
            if (c == ',') {
              ++p_;
              state = State::kBeginKey;
            } else if (c == '}') {
              closeContainer();
            } else {
              return invalidCharacter(c, "after object key:value pair");
            }
          } else {
            if (c == ',') {
              ++p_;
              if (stack_.depth() == 1) ++topLevelLength;
              state = State::kBeginValue;
            } else if (c == ']') {
              closeContainer();
            } else {
              return invalidCharacter(c, "after array element");
            }
          }
          break;
        }
        case State::kString: {
          p_ = internal::findStringStop(p_, end_);
          if (atEnd()) {
            resumeHere();
            return unexpectedEnd();
          }
          unsigned char c = peek();
          if (c == '"') {
            ++p_;
            if (inKey_) {
              state = State::kAfterKey;
            } else {
              endValue();
            }
            break;
          }
          if (c < 0x20) return invalidCharacter(c, "in string literal");
          resumeHere();  // a cut-off escape is read again whole
          if (auto err = escape(); err.failed()) return err;
          break;
        }
        case State::kMinus:
          if (auto err = needDigit("in numeric literal"); err.failed()) return err;
          state = peek() == '0' ? State::kZero : State::kInteger;
          ++p_;
          break;
        case State::kZero:
        case State::kInteger:
        case State::kFraction:
        case State::kExponent:
          if (state != State::kZero) skipDigits();
          if (atEnd()) {
            // Only a number can end at the end of what has arrived and still go on.
            if (!whole_) {
              resumeHere();
              return unexpectedEnd();
            }
          } else if ((state == State::kZero || state == State::kInteger) && peek() == '.') {
            ++p_;
            state = State::kPoint;
            break;
          } else if (state != State::kExponent && (peek() | 0x20) == 'e') {
            ++p_;
            state = State::kExponentMark;
            break;
          }
          // What follows the number is left to the next step, so that "01" faults as a second
          // value after the first.
          endValue();
          break;
        case State::kPoint:
          if (auto err = needDigit("after decimal point in numeric literal"); err.failed()) return err;
          ++p_;
          state = State::kFraction;
          break;
        case State::kExponentMark:
          if (!atEnd() && (peek() == '+' || peek() == '-')) {
            ++p_;
            state = State::kExponentSign;
            break;
          }
          [[fallthrough]];
        case State::kExponentSign:
          if (auto err = needDigit("in exponent of numeric literal"); err.failed()) return err;
          ++p_;
          state = State::kExponent;
          break;
      }
    }
  }

  static base::Error unexpectedEnd() { return base::Error(std::string(kUnexpectedEnd)); }

  // The check can be taken up again from the cursor, in the state it is in now.
  void resumeHere() {
    mark_ = p_;
    markState_ = state_;
  }

  // A value has been passed whole.
  void endValue() {
    state_ = State::kEndValue;
    if (stack_.depth() == 1 && !stack_.topIsObject()) elementsEnd_ = static_cast<std::size_t>(p_ - begin_);
  }

  // The cursor is on the bracket that closes the innermost container.
  void closeContainer() {
    ++p_;
    stack_.pop();
    endValue();
  }

  // The cursor is on a backslash in a string.
  base::Error escape() {
    ++p_;
    // The output may not stop here, since a space could not follow the backslash either.
    if (atEnd()) return invalidCharacter(' ', "in string escape code");
    unsigned char c = peek();
    ++p_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': return {};
      case 'u':
        for (int i = 0; i < 4; ++i) {
          if (atEnd()) return invalidCharacter(' ', "in \\u hexadecimal character escape");
          if (base::hexDigitValue(peek()) < 0) return invalidCharacter(peek(), "in \\u hexadecimal character escape");
          ++p_;
        }
        return {};
      default: return invalidCharacter(c, "in string escape code");
    }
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

  static constexpr std::string_view kTrue[] = {"in literal true (expecting 'r')", "in literal true (expecting 'u')",
                                               "in literal true (expecting 'e')"};
  static constexpr std::string_view kFalse[] = {"in literal false (expecting 'a')", "in literal false (expecting 'l')",
                                                "in literal false (expecting 's')", "in literal false (expecting 'e')"};
  static constexpr std::string_view kNull[] = {"in literal null (expecting 'u')", "in literal null (expecting 'l')",
                                               "in literal null (expecting 'l')"};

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
  std::size_t at_ = 0;           // where the next run starts, as an offset: the text may move between runs
  State state_ = State::kBeginValue;
  bool inKey_ = false;          // the string under way is an object key
  const char* mark_ = nullptr;  // where, and in which state, the check can be taken up again
  State markState_ = State::kBeginValue;
  ContainerStack stack_;
  SyntaxCheck result_;
  bool done_ = false;
  bool failed_ = false;
};

SyntaxChecker::SyntaxChecker() : impl_(std::make_unique<Impl>()) {}
SyntaxChecker::~SyntaxChecker() = default;
SyntaxChecker::SyntaxChecker(SyntaxChecker&&) noexcept = default;
SyntaxChecker& SyntaxChecker::operator=(SyntaxChecker&&) noexcept = default;

void SyntaxChecker::advance(std::string_view textSoFar) { impl_->run(textSoFar, false); }

bool SyntaxChecker::failed() const { return impl_->failed(); }

std::size_t SyntaxChecker::passed() const { return impl_->passed(); }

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
