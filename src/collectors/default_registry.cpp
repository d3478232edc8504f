#include "collectors/default_registry.h"

namespace metrics {

Registry& defaultRegistry() {
  // The process only ever ends through _exit or a signal, so this is never destroyed while
  // other threads still gather from it.
  static Registry registry;
  return registry;
}

}  // namespace metrics
