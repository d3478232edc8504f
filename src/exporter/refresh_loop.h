#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"
#include "exporter/node_status.h"

namespace exporter {

// Where a cycle gets the node list from: getMetrics in the running exporter. Called on the
// refresh task only, once per cycle.
using NodeSource = std::function<base::Result<std::vector<ChefNodeStatus>>()>;

// The refresh task's body: collect from `source`, update or report, pause 600 s or 60 s; never
// returns.
[[noreturn]] void refreshLoop(const NodeSource& source);

// One cycle without its pause; returns the pause in nanoseconds (600 s on success, 60 s on a
// failure). Exposed so that tests can drive cycles without sleeping.
int64_t refreshCycle(const NodeSource& source);

// Sleeps for at least `nanos` on the monotonic clock; signals do not end it early.
void sleepMonotonic(int64_t nanos);

}  // namespace exporter
