#pragma once
// Runs the calling thread out of stack, for tests of how a fault on an exhausted stack is met.

#include <climits>

namespace testing_support {

// Deep enough to overflow any stack; the limit only keeps the compiler from seeing no end.
inline int recurse(int depth, int limit = INT_MAX) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == limit) return frame[0];
  return recurse(depth + 1, limit) + frame[0];
}

}  // namespace testing_support
