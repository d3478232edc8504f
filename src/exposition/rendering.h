#pragma once
// A published family's rendering in each format, made once, on the first scrape that asks for
// that format, and kept with the family's snapshot.

#include <string>

#include "base/error.h"
#include "exposition/encoder.h"
#include "metrics/snapshot.h"

namespace exposition {

struct Rendering {
  std::string bytes;  // what encoding the family writes
  base::Error error;  // a refusal part way: `bytes` holds what was written before it
};

const Rendering& rendering(const metrics::FamilySnapshot& snapshot, Format format);

}  // namespace exposition
