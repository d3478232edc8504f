#pragma once

#include <cstdint>
#include <functional>

namespace exporter {

// The refresh task's body: collect, update or report, pause 600 s or 60 s; never returns.
[[noreturn]] void refreshLoop();

// One cycle without its pause; returns the pause in nanoseconds (600 s on success, 60 s on a
// failure). Exposed so that tests can drive cycles without sleeping.
int64_t refreshCycle();

// Sleeps for at least `nanos` on the monotonic clock; signals do not end it early.
void sleepMonotonic(int64_t nanos);

}  // namespace exporter
