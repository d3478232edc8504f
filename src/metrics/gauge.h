#pragma once
// Single-valued gauges and labelled families of gauges or counters. Values are doubles held as
// their bit pattern in one atomic word, so setting never takes a lock and a reader never sees a
// value half-written. Setting releases and reading acquires: a reader that sees a value also sees
// what its writer did before setting it (a refresh's published fleet before its stamp).

#include <atomic>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "metrics/collector.h"

namespace metrics {

class AtomicDouble {
 public:
  void set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_release); }
  double get() const { return std::bit_cast<double>(bits_.load(std::memory_order_acquire)); }
  void add(double delta);

 private:
  std::atomic<uint64_t> bits_{0};
};

// Wall-clock seconds since the Unix epoch: the whole nanosecond count converted to double, then
// divided by 1e9.
double wallClockSeconds();

class Gauge final : public Collector {
 public:
  Gauge(std::string name, std::string help);

  void set(double v) { value_.set(v); }
  void add(double delta) { value_.add(delta); }
  void setToCurrentTime() { value_.set(wallClockSeconds()); }
  double value() const { return value_.get(); }
  const Desc& desc() const { return desc_; }

  void describe(const DescSink& out) const override;
  void collect(const SampleSink& out) const override;

 private:
  Desc desc_;
  AtomicDouble value_;
};

// A label set: label name -> label value.
using Labels = std::map<std::string, std::string>;

class Series {
 public:
  explicit Series(std::vector<LabelPair> labels) : labels_(std::move(labels)) {}
  void set(double v) { value_.set(v); }
  void add(double delta) { value_.add(delta); }
  double value() const { return value_.get(); }
  const std::vector<LabelPair>& labels() const { return labels_; }  // label-name order

 private:
  std::vector<LabelPair> labels_;
  AtomicDouble value_;
};

// A family of series selected by the values of a fixed list of label names. Lookups take the
// shared lock; only creating a series and resetting take the exclusive one.
class SeriesFamily final : public Collector {
 public:
  // `type` is GAUGE or COUNTER.
  SeriesFamily(MetricType type, std::string name, std::string help, std::vector<std::string> labelNames);

  // The series that `labels` selects, created at 0 when absent. Fails when the set does not
  // name exactly the family's labels or holds a value that is not valid UTF-8.
  base::Result<Series*> getOrCreate(const Labels& labels);
  // Removes every series in one step.
  void reset();
  size_t size() const;
  const Desc& desc() const { return desc_; }

  void describe(const DescSink& out) const override;
  void collect(const SampleSink& out) const override;

 private:
  MetricType type_;
  Desc desc_;
  mutable std::shared_mutex mu_;
  // Keyed by the values in declared label order, each followed by 0xFF (never in valid UTF-8).
  std::unordered_map<std::string, std::unique_ptr<Series>> series_;
};

}  // namespace metrics
