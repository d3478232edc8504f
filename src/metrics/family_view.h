#pragma once
// One way to read a family, whatever holds it: its name, help and type, and its series one at a
// time, in order, each handed to a visitor.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "metrics/model.h"

namespace metrics {

using pb::Metric;
using pb::MetricFamily;
using pb::MetricType;

// The series of a gauge or counter family whose only labels are its variable ones, held flat:
// a large fleet is one such family, and a message per series would cost it several times the
// bytes of its label values.
struct FlatSeries {
  std::string chars;           // every label value, one after the other
  std::vector<size_t> ends;    // the end of each value in `chars`, one per label name per series
  std::vector<double> values;  // one per series
};

// Refers to what it reads: that must outlive the view.
class FamilyView {
 public:
  FamilyView(const MetricFamily& family) : family_(&family) {}  // NOLINT(google-explicit-constructor): a view
  // Name, help and type from `header`; the series from `flat`, labelled with `labelNames` in that
  // order, as counters when `header` says so and as gauges otherwise.
  FamilyView(const MetricFamily& header, const FlatSeries& flat, std::span<const std::string> labelNames)
      : family_(&header), flat_(&flat), labelNames_(labelNames) {}

  const std::optional<std::string>& name() const { return family_->name; }
  const std::optional<std::string>& help() const { return family_->help; }
  const std::optional<MetricType>& type() const { return family_->type; }
  size_t size() const { return flat_ ? flat_->values.size() : family_->metric.size(); }

  // Calls `visit(const Metric&)` for each series in order; a visitor that returns bool stops the
  // walk by returning false. The series handed over is valid during that call only: a visitor
  // that keeps one keeps a copy.
  template <class Visit>
  void forEachSeries(Visit&& visit) const {
    auto goOn = [&](const Metric& m) {
      if constexpr (std::is_void_v<std::invoke_result_t<Visit&, const Metric&>>) {
        visit(m);
        return true;
      } else {
        return static_cast<bool>(visit(m));
      }
    };
    if (!flat_) {
      for (const Metric& m : family_->metric) {
        if (!goOn(m)) return;
      }
      return;
    }
    FlatReader reader(*this);
    for (size_t i = 0; i < flat_->values.size(); ++i) {
      if (!goOn(reader.at(i))) return;
    }
  }

 private:
  // Builds flat series one by one in a single message, whose strings keep their room from one
  // to the next.
  class FlatReader {
   public:
    explicit FlatReader(const FamilyView& view);
    const Metric& at(size_t i);

   private:
    const FlatSeries& flat_;
    Metric scratch_;
  };

  const MetricFamily* family_;
  const FlatSeries* flat_ = nullptr;
  std::span<const std::string> labelNames_;
};

}  // namespace metrics
