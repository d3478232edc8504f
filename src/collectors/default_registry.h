#pragma once

#include "metrics/registry.h"

namespace collectors {

// The process-wide default registry, created on first use with the process collector and then
// the run-time collector registered in it. Safe to call from any thread; it lives until the
// process ends and is never destroyed.
metrics::Registry& defaultRegistry();

}  // namespace collectors
