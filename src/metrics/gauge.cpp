/*
 * Implements lock-free double updates, the wall-clock reading, the single gauge and the labelled
 * series family. getOrCreate checks a label map against the declared names and builds a key from
 * its values. It then looks the key up under the shared lock, and rechecks and creates under the
 * exclusive one. collect holds the shared lock and emits one counter or gauge sample per series,
 * chosen by the family's type.
 */
#include "metrics/gauge.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "base/utf8.h"
#include "metrics/names.h"

namespace metrics {

void AtomicDouble::add(double delta) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads `old` with the current bits, so the sum is redone
  // against the latest value; a weak exchange may also fail spuriously, hence the loop.
  while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + delta),
                                      std::memory_order_release, std::memory_order_relaxed)) {
  }
}

double wallClockSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // E.g. tv_sec 2 and tv_nsec 500000000 give 2500000000 ns, returned as 2.5.
  int64_t nanos = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return static_cast<double>(nanos) / 1e9;
}

Gauge::Gauge(std::string name, std::string help) : desc_(std::move(name), std::move(help)) {}

void Gauge::describe(const DescSink& out) const { out(desc_); }

void Gauge::collect(const SampleSink& out) const { out(gaugeSample(desc_, value_.get())); }

SeriesFamily::SeriesFamily(MetricType type, std::string name, std::string help, std::vector<std::string> labelNames)
    : type_(type), desc_(std::move(name), std::move(help), std::move(labelNames)) {}

base::Result<Series*> SeriesFamily::getOrCreate(const Labels& labels) {
  const auto& names = desc_.variableLabels;
  if (labels.size() != names.size()) {
    return base::Error("inconsistent label cardinality: expected " + std::to_string(names.size()) +
                       " label values but got " + std::to_string(labels.size()));
  }
  std::string key;
  for (const auto& name : names) {
    auto it = labels.find(name);
    if (it == labels.end()) return base::Error("label name \"" + name + "\" missing in label map");
    if (!base::isValidUtf8(it->second)) {
      return base::Error("label " + name + ": value \"" + it->second + "\" is not valid UTF-8");
    }
    // Names a, b with values x, y give the key x, 0xFF, y, 0xFF.
    key += it->second;
    key += '\xff';
  }
  {
    std::shared_lock lock(mu_);
    if (auto it = series_.find(key); it != series_.end()) return it->second.get();
  }
  std::unique_lock lock(mu_);
  // Rechecked because another thread may have inserted the key between releasing the shared lock
  // and taking this one.
  if (auto it = series_.find(key); it != series_.end()) return it->second.get();
  std::vector<LabelPair> pairs;  // std::map iterates in byte-wise name order already
  pairs.reserve(labels.size());
  // Pairs follow the map's name order, not the declared label order.
  for (const auto& [name, value] : labels) pairs.push_back({name, value});
  auto [it, inserted] = series_.emplace(std::move(key), std::make_unique<Series>(std::move(pairs)));
  return it->second.get();
}

void SeriesFamily::reset() {
  decltype(series_) old;
  {
    std::unique_lock lock(mu_);
    // Only the swap needs the lock; the old series are destroyed when `old` leaves scope.
    old.swap(series_);
  }
  // The old series are freed outside the lock so that scrapes are not held up by it.
}

size_t SeriesFamily::size() const {
  std::shared_lock lock(mu_);
  return series_.size();
}

void SeriesFamily::describe(const DescSink& out) const { out(desc_); }

void SeriesFamily::collect(const SampleSink& out) const {
  std::shared_lock lock(mu_);
  for (const auto& [key, series] : series_) {
    Sample s;
    s.desc = &desc_;
    s.metric.label = series->labels();
    if (type_ == MetricType::COUNTER) {
      s.metric.counter = pb::Counter{series->value(), std::nullopt};
    } else {
      s.metric.gauge = pb::Gauge{series->value()};
    }
    out(std::move(s));
  }
}

}  // namespace metrics
