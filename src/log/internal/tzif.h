#pragma once
// The contents of a TZif file (versions 1 to 4) that local time is read from: the transitions, the
// local types they switch to, and the rule that continues after the last of them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/internal/posix_rule.h"
#include "log/zone.h"

namespace logging::internal {

struct Tzif {
  std::vector<int64_t> transitions;     // ascending
  std::vector<uint8_t> transitionType;  // index into types, one per transition
  std::vector<LocalType> types;         // never empty
  LocalType beforeFirst;
  std::optional<PosixRule> rule;  // after the last transition

  LocalType at(int64_t unixSeconds) const;
};

// Reads a whole TZif file; an error for anything malformed.
base::Result<Tzif> parseTzif(std::string_view bytes);

}  // namespace logging::internal
