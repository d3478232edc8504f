#pragma once
// Errors are values: a failing operation returns an Error carrying the exact text an operator
// will read. No exception crosses a layer boundary. Error and Result are must-check: a call whose result is
// dropped does not compile (cast to void where ignoring it is the point). Values, with no shared
// state: each copy belongs to its holder.

#include <string>
#include <utility>
#include <variant>

#include "base/check.h"

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  bool failed() const { return set_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

// Ends the process, the report naming the error's text, when `error` failed: for calls that can
// fail only through a defect of this program.
inline void checkOk(const Error& error) {
  if (error.failed()) [[unlikely]]
    fatal(error.text());
}

// Either a value or an error, never both. Asking a failed result for its value, or a successful
// one for its error, is a defect of the caller and ends the process.
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit by design, so that a function returns either side as it stands.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  T& value() & {
    checkValue();
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    checkValue();
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    checkValue();
    return std::move(*std::get_if<0>(&v_));
  }
  const Error& error() const {
    check(!ok(), "error of a successful result");
    return *std::get_if<1>(&v_);
  }

 private:
  void checkValue() const {
    if (!ok()) [[unlikely]]
      fatal("value of a failed result: " + error().text());
  }

  std::variant<T, Error> v_;
};

}  // namespace base
