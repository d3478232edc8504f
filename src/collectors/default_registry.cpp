#include "collectors/default_registry.h"

namespace metrics {

Registry& defaultRegistry() {
  // Never destroyed: scrapes may still run on other threads while the process exits.
  static Registry* registry = [] {
    auto* r = new Registry;  // NOLINT: intentionally leaked process-wide handle
    return r;
  }();
  return *registry;
}

}  // namespace metrics
