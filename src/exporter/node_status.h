#pragma once
// One node as knife reports it, and the collection of the node list.

#include <string>
#include <vector>

#include "base/error.h"

namespace exporter {

struct ChefNodeStatus {
  std::string Name;             // key "Name"
  std::string ChefEnvironment;  // key "chef_environment"
  std::string IP;               // key "IP"
  double OhaiTime = 0;          // key "ohai_time"
  std::string Platform;         // key "Platform"
  std::string PlatformVersion;  // key "platform_version"

  bool operator==(const ChefNodeStatus&) const = default;
};

// Runs `knife status --format json` to completion and decodes its output: the node list, or the
// error whose text the refresh failure line carries. Blocks the calling thread for the whole run;
// shares nothing between calls.
base::Result<std::vector<ChefNodeStatus>> getMetrics();

}  // namespace exporter
