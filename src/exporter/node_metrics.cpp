#include "exporter/node_metrics.h"

#include <cstdlib>

namespace exporter {

std::shared_ptr<metrics::Gauge> lastChefUpdate;
std::shared_ptr<metrics::SeriesFamily> nodeStatus;

base::Error createNodeFamilies(metrics::Registry& registry) {
  auto gauge = std::make_shared<metrics::Gauge>("dravo_exporter_last_update",
                                                "Last update from the exporter");
  if (auto err = registry.registerCollector(gauge)) return err;
  lastChefUpdate = std::move(gauge);

  auto family = std::make_shared<metrics::SeriesFamily>(
      metrics::MetricType::GAUGE, "chef_last_successful_run",
      "Last time Chef has successfully ran on a node",
      std::vector<std::string>{"client", "ip", "platform", "platform_version"});
  if (auto err = registry.registerCollector(family)) return err;
  nodeStatus = std::move(family);
  return {};
}

void updatePrometheusMetrics(std::span<const ChefNodeStatus> nodes) {
  for (const auto& node : nodes) {
    metrics::Labels labels{{"client", node.Name},
                           {"ip", node.IP},
                           {"platform", node.Platform},
                           {"platform_version", node.PlatformVersion}};
    auto series = nodeStatus->getOrCreate(labels);
    // The decoder never yields invalid UTF-8 and the label names are fixed, so a refusal here is
    // a broken invariant, not an input error.
    if (!series.ok()) std::abort();
    series.value()->set(node.OhaiTime);
  }
}

}  // namespace exporter
