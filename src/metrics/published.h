#pragma once
// A family whose series are built aside and published together: the new set replaces the
// previous one in one step, so a gathering sees the one set or the other, whole, and takes it
// without copying a series.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "metrics/collector.h"
#include "metrics/snapshot.h"

namespace metrics {

class PublishedFamily final : public Collector {
 public:
  // `type` is GAUGE or COUNTER.
  PublishedFamily(MetricType type, std::string name, std::string help, std::vector<std::string> labelNames);

  // A set of series being built. Equal label values select one series, and the value set last
  // for them wins.
  class Set {
   public:
    // `values` in the family's declared label order. Fails when their count is not that of the
    // label names or one is not valid UTF-8.
    base::Error set(std::span<const std::string_view> values, double value);
    size_t size() const { return rows_.values.size(); }
    // Room for `n` series whose label values take `chars` bytes in all.
    void reserve(size_t n, size_t chars = 0);

   private:
    friend class PublishedFamily;
    explicit Set(const PublishedFamily& family) : family_(&family) {}
    const PublishedFamily* family_;
    // In the order set: each series' label values in label-name order, one row after the other,
    // and its value; publishing puts them in exposition order.
    FlatSeries rows_;
  };

  // An empty set, to be filled aside and published.
  Set emptySet() const { return Set(*this); }
  // Replaces the published series by `set`'s in one step.
  void publish(Set&& set);
  // Publishes the empty set.
  void reset();
  size_t size() const;  // series published
  const Desc& desc() const { return desc_; }

  void describe(const DescSink& out) const override;
  void collect(const SampleSink& out) const override;
  std::shared_ptr<const FamilySnapshot> published() const override;

 private:
  MetricType type_;
  Desc desc_;
  std::vector<size_t> byName_;  // label positions in label-name order
  mutable std::mutex mu_;       // guards the pointer only
  std::shared_ptr<const FamilySnapshot> current_;
};

}  // namespace metrics
