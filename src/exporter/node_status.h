#pragma once
// One node as knife reports it, and the collection of the node list.

#include <string>
#include <vector>

#include "base/error.h"

namespace exporter {

// Each member's comment gives the key name that the decoder (node_decoder.cpp) compares the keys
// of a node object with. A key is matched exactly first and then loosely (json::foldedEqual: ASCII
// letter case ignored, and U+017F for s), so the lower-case keys that knife prints, "name", "ip"
// and "platform", fill Name, IP and Platform.
struct ChefNodeStatus {
  std::string Name;             // key name "Name"
  std::string ChefEnvironment;  // key name "chef_environment"
  std::string IP;               // key name "IP"
  double OhaiTime = 0;          // key name "ohai_time"
  std::string Platform;         // key name "Platform"
  std::string PlatformVersion;  // key name "platform_version"

  bool operator==(const ChefNodeStatus&) const = default;
};

// Runs `knife status --format json` to completion and decodes its output: the node list, or the
// error whose text the refresh failure line carries. Blocks the calling thread for the whole run;
// shares nothing between calls.
base::Result<std::vector<ChefNodeStatus>> getMetrics();

}  // namespace exporter
