#pragma once
// Checks a text against the JSON grammar before anything is read out of it: whole, or in pieces
// while it is still arriving.

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace json {

struct SyntaxCheck {
  base::Error error;               // the first fault, with the text an operator reads
  std::size_t topLevelLength = 0;  // elements of a top-level array, so a reader can size its output once
};

// Never recurses: nesting is tracked on a heap stack of one bit per open container.
SyntaxCheck checkSyntax(std::string_view text);

// The same check made while the text is still arriving, so that it costs nothing once the last
// byte is in: each advance goes on from where the last one stopped, and finish on the whole text
// gives exactly what checkSyntax gives for it. The check can be taken up again at almost any byte,
// so that what it has passed can be let go: only a cut-off literal or escape is read again.
// Not safe for concurrent use.
class SyntaxChecker {
 public:
  SyntaxChecker();
  ~SyntaxChecker();
  SyntaxChecker(SyntaxChecker&&) noexcept;
  SyntaxChecker& operator=(SyntaxChecker&&) noexcept;

  // `textSoFar` begins with every text given before, less any prefix dropped; it may have moved
  // in memory since.
  void advance(std::string_view textSoFar);
  // Whether a fault has been found that no later byte can change: finish will return it, whatever
  // text it is given, and no more text needs to be given or kept.
  bool failed() const;
  // How much of the text given last the check has passed for good; what follows, at most a few
  // bytes, is read again with what comes after it.
  std::size_t passed() const;
  // Where, in the text given last, the last element of a top-level array that has been checked
  // whole ends: everything before it is known good. 0 while there is none.
  std::size_t elementsEnd() const;
  // The first `n` bytes (at most passed()) will not be given again: later texts begin after them.
  // An element end among them is forgotten.
  void dropPrefix(std::size_t n);
  // `text` is the whole text, less any prefix dropped. Ends the check.
  SyntaxCheck finish(std::string_view text);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace json
