#include "metrics/published.h"

#include <algorithm>
#include <numeric>
#include <span>

#include "metrics/names.h"

namespace metrics {

PublishedFamily::PublishedFamily(MetricType type, std::string name, std::string help,
                                 std::vector<std::string> labelNames)
    : type_(type), desc_(std::move(name), std::move(help), std::move(labelNames)) {
  byName_.resize(desc_.variableLabels.size());
  std::iota(byName_.begin(), byName_.end(), 0);
  std::sort(byName_.begin(), byName_.end(),
            [&](size_t a, size_t b) { return desc_.variableLabels[a] < desc_.variableLabels[b]; });
  current_ = FamilySnapshot::make(desc_, {});
}

base::Error PublishedFamily::Set::set(std::span<const std::string_view> values, double value) {
  const auto& names = family_->desc_.variableLabels;
  if (values.size() != names.size()) {
    return base::Error("inconsistent label cardinality: expected " + std::to_string(names.size()) +
                       " label values but got " + std::to_string(values.size()));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (!isValidUtf8(values[i])) {
      return base::Error("label " + names[i] + ": value \"" + std::string(values[i]) + "\" is not valid UTF-8");
    }
  }
  for (size_t i : family_->byName_) labels_.emplace_back(values[i]);
  values_.push_back(value);
  return {};
}

void PublishedFamily::Set::reserve(size_t n) {
  labels_.reserve(n * family_->byName_.size());
  values_.reserve(n);
}

void PublishedFamily::publish(Set&& set) {
  // In exposition order, equal label sets next to each other in the order they were set; the
  // last of each run is the one kept.
  const size_t width = byName_.size();
  auto row = [&](size_t i) { return std::span(set.labels_).subspan(i * width, width); };
  auto less = [&](size_t a, size_t b) {
    auto ra = row(a), rb = row(b);
    return std::lexicographical_compare(ra.begin(), ra.end(), rb.begin(), rb.end());
  };
  std::vector<size_t> order(set.values_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), less);
  std::vector<Metric> kept;
  kept.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && !less(order[k], order[k + 1])) continue;  // a later one wins
    Metric& m = kept.emplace_back();
    m.label.reserve(width);
    auto values = row(order[k]);
    for (size_t j = 0; j < width; ++j) m.label.push_back({desc_.variableLabels[byName_[j]], std::move(values[j])});
    if (type_ == MetricType::COUNTER) {
      m.counter = pb::Counter{set.values_[order[k]], std::nullopt};
    } else {
      m.gauge = pb::Gauge{set.values_[order[k]]};
    }
  }
  set = emptySet();
  auto next = FamilySnapshot::make(desc_, std::move(kept));
  {
    std::lock_guard lock(mu_);
    current_.swap(next);
  }
  // The previous set is freed here, outside the lock, unless a gathering still holds it.
}

void PublishedFamily::reset() { publish(emptySet()); }

size_t PublishedFamily::size() const { return published()->family().metric.size(); }

void PublishedFamily::describe(const DescSink& out) const { out(desc_); }

void PublishedFamily::collect(const SampleSink& out) const {
  auto snapshot = published();
  for (const auto& m : snapshot->family().metric) out(Sample{&desc_, m});
}

std::shared_ptr<const FamilySnapshot> PublishedFamily::published() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace metrics
