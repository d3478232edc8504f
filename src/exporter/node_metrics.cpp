/*
 * Creates the exporter's two collectors, registers them and keeps process-wide handles to them,
 * then turns a node list into a new label set that replaces the published one in a single publish
 * call. nodeSet builds and sizes that set. Both update overloads go through it, and the rvalue one
 * frees the list between building and publishing.
 */
#include "exporter/node_metrics.h"

#include "base/error.h"

namespace exporter {

std::shared_ptr<metrics::Gauge> lastChefUpdate;
std::shared_ptr<metrics::PublishedFamily> nodeStatus;

base::Error createNodeFamilies(metrics::Registry& registry) {
  auto gauge = std::make_shared<metrics::Gauge>("dravo_exporter_last_update", "Last update from the exporter");
  // Each handle is set only after its own registration succeeded. A failed gauge returns before
  // the family is created, and leaves both handles unset.
  if (auto err = registry.registerCollector(gauge); err.failed()) return err;
  lastChefUpdate = std::move(gauge);

  auto family = std::make_shared<metrics::PublishedFamily>(
      metrics::MetricType::GAUGE, "chef_last_successful_run", "Last time Chef has successfully ran on a node",
      std::vector<std::string>{"client", "ip", "platform", "platform_version"});
  if (auto err = registry.registerCollector(family); err.failed()) return err;
  nodeStatus = std::move(family);
  return {};
}

namespace {

metrics::PublishedFamily::Set nodeSet(std::span<const ChefNodeStatus> nodes) {
  auto next = nodeStatus->emptySet();
  // There are two passes. The first sums every label byte, so that reserve gets both the record
  // count and the character total before any set call.
  size_t chars = 0;
  for (const auto& node : nodes)
    chars += node.Name.size() + node.IP.size() + node.Platform.size() + node.PlatformVersion.size();
  next.reserve(nodes.size(), chars);
  for (const auto& node : nodes) {
    const std::string_view values[] = {node.Name, node.IP, node.Platform, node.PlatformVersion};
    // The decoder never yields invalid UTF-8 and the label names are fixed, so a refusal here is
    // a broken invariant, not an input error.
    base::checkOk(next.set(values, node.OhaiTime));
  }
  return next;
}

}  // namespace

void updatePrometheusMetrics(std::span<const ChefNodeStatus> nodes) { nodeStatus->publish(nodeSet(nodes)); }

void updatePrometheusMetrics(std::vector<ChefNodeStatus>&& nodes) {
  auto next = nodeSet(nodes);
  // Swapping with an empty vector releases the list's storage; clear would keep the capacity.
  std::vector<ChefNodeStatus>().swap(nodes);
  nodeStatus->publish(std::move(next));
}

}  // namespace exporter
