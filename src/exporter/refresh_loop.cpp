#include "exporter/refresh_loop.h"

#include <cerrno>
#include <ctime>
#include <string>

#include "collectors/runtime_collector.h"
#include "exporter/node_metrics.h"
#include "log/log.h"

namespace exporter {
namespace {

constexpr int64_t kPauseAfterFailure = 60'000'000'000;
constexpr int64_t kPauseAfterSuccess = 600'000'000'000;

}  // namespace

int64_t refreshCycle(const NodeSource& source) {
  auto nodes = source();
  if (!nodes.ok()) {
    // The error text goes in verbatim: it is never used as a format string.
    std::string line = "Unable to get metrics: ";
    line += nodes.error().text();
    line += ". Sleeping for 1 minute.";
    logging::write(line);
    return kPauseAfterFailure;
  }
  // The reset and the refill work on a set of their own, which replaces the published one whole.
  updatePrometheusMetrics(std::move(nodes).value());
  // Set after the fleet is in place, and read by a gathering before it takes the fleet, so that no
  // scrape shows this stamp beside the previous fleet.
  lastChefUpdate->setToCurrentTime();
  return kPauseAfterSuccess;
}

void sleepMonotonic(int64_t nanos) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += nanos / 1'000'000'000;
  deadline.tv_nsec += nanos % 1'000'000'000;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  // An absolute deadline keeps the pause exact across interruptions by signal handlers.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

void refreshLoop(const NodeSource& source) {
  for (;;) {
    int64_t pause = refreshCycle(source);
    // The cycle's output and node list are freed by now: hand that memory back to the system
    // before a long pause rather than keep it for the life of the process.
    collectors::trimHeap();
    sleepMonotonic(pause);
  }
}

}  // namespace exporter
