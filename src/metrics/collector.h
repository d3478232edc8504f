#pragma once
// What the registry needs of anything it gathers: descriptions once, at registration, and a
// fresh sample per series on every gather.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "metrics/model.h"

namespace metrics {

using pb::LabelPair;
using pb::Metric;
using pb::MetricFamily;
using pb::MetricType;

// The definition of one family as a collector declares it. Construction validates it; a
// failing check is kept in `error` and makes registration (and every sample) fail.
struct Desc {
  Desc(std::string name, std::string help, std::vector<std::string> variableLabels = {},
       std::vector<std::pair<std::string, std::string>> constLabels = {});

  std::string name;
  std::string help;
  std::vector<std::string> variableLabels;                       // declared order
  std::vector<std::pair<std::string, std::string>> constLabels;  // sorted by name
  base::Error error;
};

// One series as a collector yields it: the label pairs in label-name order and exactly one value
// message (gauge, counter, summary, untyped or histogram) set in `metric`.
struct Sample {
  const Desc* desc = nullptr;
  Metric metric;
};

using SampleSink = std::function<void(Sample&&)>;
using DescSink = std::function<void(const Desc&)>;

class FamilySnapshot;

// Thread-safety: gatherings overlap when scrapes do, so describe(), collect() and published() of
// one collector may run on several threads at once; an implementation guards its own state.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void describe(const DescSink& out) const = 0;
  virtual void collect(const SampleSink& out) const = 0;
  // A collector that publishes its one family whole returns it here, and gathering takes it as
  // it stands instead of collecting samples.
  virtual std::shared_ptr<const FamilySnapshot> published() const { return nullptr; }
};

// A sample of `desc` whose label pairs are its constant labels plus its variable labels with
// `values` (same count and order as desc.variableLabels), sorted by name. No value is set.
Sample makeSample(const Desc& desc, std::span<const std::string> values = {});
Sample gaugeSample(const Desc& desc, double value, std::span<const std::string> values = {});
Sample counterSample(const Desc& desc, double value, std::span<const std::string> values = {});

// The type a sample's value message stands for, or nullopt when none is set.
std::optional<MetricType> sampleType(const Metric& metric);

}  // namespace metrics
