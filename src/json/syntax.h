#pragma once
// Checks a whole text against the JSON grammar before anything is read out of it.

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace json {

struct SyntaxCheck {
  base::Error error;              // the first fault, with the text an operator reads
  std::size_t topLevelLength = 0;  // elements of a top-level array, so a reader can size its output once
};

// Never recurses: nesting is tracked on a heap stack of one bit per open container.
SyntaxCheck checkSyntax(std::string_view text);

}  // namespace json
