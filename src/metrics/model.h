#pragma once
// The published metrics schema (io.prometheus.client, proto2) as plain structs. Every optional
// field keeps its presence: std::nullopt is "absent", a set 0 or "" is present. Fields are
// declared in schema declaration order, which the text forms follow.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace metrics::pb {

// Held as a plain int32 so that an unknown wire value survives to the renderer that refuses it.
enum class MetricType : int32_t {
  COUNTER = 0,
  GAUGE = 1,
  SUMMARY = 2,
  UNTYPED = 3,
  HISTOGRAM = 4,
};

struct LabelPair {
  std::optional<std::string> name;   // 1
  std::optional<std::string> value;  // 2
};

struct Gauge {
  std::optional<double> value;  // 1
};

struct Timestamp {                 // google.protobuf.Timestamp
  std::optional<int64_t> seconds;  // 1
  std::optional<int32_t> nanos;    // 2
};

struct Exemplar {
  std::vector<LabelPair> label;        // 1
  std::optional<double> value;         // 2
  std::optional<Timestamp> timestamp;  // 3
};

struct Counter {
  std::optional<double> value;       // 1
  std::optional<Exemplar> exemplar;  // 2
};

struct Quantile {
  std::optional<double> quantile;  // 1
  std::optional<double> value;     // 2
};

struct Summary {
  std::optional<uint64_t> sample_count;  // 1
  std::optional<double> sample_sum;      // 2
  std::vector<Quantile> quantile;        // 3
};

struct Untyped {
  std::optional<double> value;  // 1
};

struct Bucket {
  std::optional<uint64_t> cumulative_count;  // 1
  std::optional<double> upper_bound;         // 2
  std::optional<Exemplar> exemplar;          // 3
};

struct Histogram {
  std::optional<uint64_t> sample_count;  // 1
  std::optional<double> sample_sum;      // 2
  std::vector<Bucket> bucket;            // 3
};

struct Metric {
  std::vector<LabelPair> label;         // 1
  std::optional<Gauge> gauge;           // 2
  std::optional<Counter> counter;       // 3
  std::optional<Summary> summary;       // 4
  std::optional<Untyped> untyped;       // 5
  std::optional<Histogram> histogram;   // 7 (declared before timestamp_ms)
  std::optional<int64_t> timestamp_ms;  // 6
};

struct MetricFamily {
  std::optional<std::string> name;  // 1
  std::optional<std::string> help;  // 2
  std::optional<MetricType> type;   // 3
  std::vector<Metric> metric;       // 4
};

}  // namespace metrics::pb
