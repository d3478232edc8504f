#pragma once
// A byte sink that reports failure: the reply writer, the gzip stream and test buffers all
// implement it, so renderers never know where their bytes go. A Writer serves one thread at a
// time.

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or returns the error that stopped it.
  virtual Error write(std::string_view bytes) = 0;
  // Writes the parts in order, as one write of their concatenation would, without joining them
  // first. Writers that can hand several buffers on at once override it.
  virtual Error writev(std::span<const std::string_view> parts) {
    for (std::string_view p : parts) {
      if (Error e = write(p); e.failed()) return e;
    }
    return {};
  }
};

// Collects everything written; never fails.
class StringWriter final : public Writer {
 public:
  Error write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }
  const std::string& str() const { return out_; }
  std::string& str() { return out_; }

 private:
  std::string out_;
};

}  // namespace base
