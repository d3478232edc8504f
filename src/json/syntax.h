#pragma once
// Checks a whole text against the JSON grammar before anything is read out of it.

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace json {

struct SyntaxCheck {
  base::Error error;              // the first fault, with the text an operator reads
  std::size_t topLevelLength = 0;  // elements of a top-level array, so a reader can size its output once
};

// Never recurses: nesting is tracked on a heap stack of one bit per open container.
SyntaxCheck checkSyntax(std::string_view text);

// The same check made while the text is still arriving, so that it costs nothing once the last
// byte is in: each advance goes on from where the last one stopped, and finish on the whole text
// gives exactly what checkSyntax gives for it. Not safe for concurrent use.
class SyntaxChecker {
 public:
  SyntaxChecker();
  ~SyntaxChecker();
  SyntaxChecker(SyntaxChecker&&) noexcept;
  SyntaxChecker& operator=(SyntaxChecker&&) noexcept;

  // `textSoFar` begins with every text given before; it may have moved in memory since.
  void advance(std::string_view textSoFar);
  // `text` is the whole text. Ends the check.
  SyntaxCheck finish(std::string_view text);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace json
