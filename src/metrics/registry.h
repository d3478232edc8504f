#pragma once
// The registry: collectors are registered once and gathered on every scrape into families in
// name order, each with its series in label-value order.

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "metrics/collector.h"
#include "metrics/snapshot.h"

namespace metrics {

class WorkerPool;

// One family of a gathering: a published one, taken whole, or one assembled from samples.
struct GatheredFamily {
  std::shared_ptr<const FamilySnapshot> published;
  MetricFamily own;
};

struct Gathering {
  std::vector<GatheredFamily> families;  // in name order, none without series
  base::Error error;                     // none, one check's error, or "N error(s) occurred:" with one line each
};

// A gathering with every family copied out, for tools and tests.
struct Gathered {
  std::vector<MetricFamily> families;
  base::Error error;
};

// Thread-safe: registration and any number of concurrent gatherings may overlap.
class Registry {
 public:
  Registry();
  ~Registry();

  // Refuses a collector with an invalid description, one whose name and constant label values
  // are taken, one whose name is registered with other label names or another help text, and a
  // second registration of the same collector.
  base::Error registerCollector(std::shared_ptr<const Collector> collector);
  // Runs the collectors that publish nothing concurrently on the registry's workers (and on this
  // thread), then takes every published family as it stands, and checks every sample as if the
  // published families' series had come first. A value that a collector reads and that was set
  // after a family was published is so never gathered beside the family's earlier set.
  // `seriesText` renders a series for the duplicate-series error text.
  Gathering gatherShared(const std::function<std::string(const Metric&)>& seriesText = {}) const;
  Gathered gather(const std::function<std::string(const Metric&)>& seriesText = {}) const;

 private:
  std::unique_ptr<WorkerPool> pool_;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::unordered_set<std::string> descIds_;                  // name + constant label values
  std::unordered_map<std::string, std::string> dimsByName_;  // name -> help + label names
  // Samples of the last gathering: the room the next one makes for its own, which it keeps until
  // the published families are taken.
  mutable std::atomic<size_t> lastSampleCount_{0};
};

}  // namespace metrics
