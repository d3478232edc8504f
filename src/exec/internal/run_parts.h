#pragma once
// The pure pieces of running a command, private to the exec layer and its tests.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace exec::internal {

// The lookup of `name` through the PATH value `pathList` (empty elements mean "."): the first
// candidate that exists, is not a directory and has an execute bit; else the not-found error.
base::Result<std::string> lookPath(std::string_view name, std::string_view pathList);

// Each variable once: where a name occurs more than once, its last value, at the place of its
// first occurrence.
std::vector<std::string> dedupEnv(std::span<const std::string> env);

// The error text for a child that ended with this wait status (exit or signal).
std::string waitStatusText(int status);

}  // namespace exec::internal
