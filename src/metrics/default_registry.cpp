#include "metrics/registry.h"

namespace metrics {

Registry& defaultRegistry() {
  // Created on first use and never destroyed: scrapes may still run while the process exits.
  static Registry* registry = [] {
    static Registry r;
    return &r;
  }();
  return *registry;
}

}  // namespace metrics
