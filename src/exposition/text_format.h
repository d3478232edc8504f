#pragma once
// The text exposition format (version 0.0.4): HELP, TYPE and the sample lines of one family.

#include <cstddef>

#include "base/error.h"
#include "base/writer.h"
#include "exposition/buffer.h"
#include "metrics/family_view.h"

namespace exposition {

struct Written {
  size_t bytes = 0;  // handed to the stream successfully
  base::Error error;
};

// Renders `family` into `scratch` (cleared first; its capacity is what makes repeated calls
// cheap) and hands it to `out` in one write. A family refused part way still hands over what
// was rendered before the refusal; one refused up front writes nothing.
Written writeText(base::Writer& out, const metrics::FamilyView& family, Buffer& scratch);

}  // namespace exposition
