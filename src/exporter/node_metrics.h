#pragma once
// The exporter's own two families and the per-node update.

#include <memory>
#include <span>
#include <vector>

#include "exporter/node_status.h"
#include "metrics/gauge.h"
#include "metrics/published.h"
#include "metrics/registry.h"

namespace exporter {

// Process-wide handles, set once by createNodeFamilies before the refresh task starts.
extern std::shared_ptr<metrics::Gauge> lastChefUpdate;        // dravo_exporter_last_update
extern std::shared_ptr<metrics::PublishedFamily> nodeStatus;  // chef_last_successful_run

// Creates both families, registers them in `registry` (the gauge first) and sets the handles.
// A failure is a programming error: the caller treats it as fatal.
base::Error createNodeFamilies(metrics::Registry& registry);

// One series per record, in list order: labels client, ip, platform, platform_version from Name,
// IP, Platform, PlatformVersion; value OhaiTime. Later records with equal labels overwrite.
// The series are set on a set of their own, begun empty (the reset) aside from the published one,
// which it then replaces in one step: a scrape sees the whole previous fleet or the whole new one.
void updatePrometheusMetrics(std::span<const ChefNodeStatus> nodes);
// The same, letting the list go once its series are set and before they are published, so that
// the refresh never holds the list, the set and the ordered set at once.
void updatePrometheusMetrics(std::vector<ChefNodeStatus>&& nodes);

}  // namespace exporter
