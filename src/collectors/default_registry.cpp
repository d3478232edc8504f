#include "collectors/default_registry.h"

#include <unistd.h>

#include <memory>

#include "base/error.h"
#include "collectors/process_collector.h"
#include "collectors/runtime_collector.h"

namespace collectors {

metrics::Registry& defaultRegistry() {
  // The process only ever ends through _exit or a signal, so this is never destroyed while
  // other threads still gather from it.
  static metrics::Registry registry;
  static const bool registered = [] {
    // Their names are fixed and distinct, so a refusal here is a build defect, not a run-time
    // condition.
    auto add = [](std::shared_ptr<const metrics::Collector> collector) {
      base::checkOk(registry.registerCollector(std::move(collector)));
    };
    add(std::make_shared<ProcessCollector>(::getpid()));
    add(std::make_shared<RuntimeCollector>());
    return true;
  }();
  (void)registered;
  return registry;
}

}  // namespace collectors
