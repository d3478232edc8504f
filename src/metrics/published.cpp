#include "metrics/published.h"

#include <algorithm>
#include <numeric>

#include "metrics/names.h"

namespace metrics {
namespace {

bool sameLabels(const Metric& a, const Metric& b) {
  for (size_t i = 0; i < a.label.size(); ++i) {
    if (*a.label[i].value != *b.label[i].value) return false;
  }
  return true;
}

bool labelsLess(const Metric& a, const Metric& b) {
  for (size_t i = 0; i < a.label.size(); ++i) {
    if (*a.label[i].value != *b.label[i].value) return *a.label[i].value < *b.label[i].value;
  }
  return false;
}

}  // namespace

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
  Metric& m = series_.emplace_back();
  m.label.reserve(values.size());
  for (size_t i : family_->byName_) m.label.push_back({names[i], std::string(values[i])});
  if (family_->type_ == MetricType::COUNTER) {
    m.counter = pb::Counter{value, std::nullopt};
  } else {
    m.gauge = pb::Gauge{value};
  }
  return {};
}

void PublishedFamily::publish(Set&& set) {
  // In exposition order, equal label sets next to each other in the order they were set; the
  // last of each run is the one kept. Series are large: their order is found on indices, and
  // each is moved into place once.
  std::vector<Metric>& all = set.series_;
  std::vector<size_t> order(all.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return labelsLess(all[a], all[b]); });
  std::vector<Metric> kept;
  kept.reserve(all.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && sameLabels(all[order[i]], all[order[i + 1]])) continue;
    kept.push_back(std::move(all[order[i]]));
  }
  std::vector<Metric>().swap(all);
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
