/*
 * Builds the metric families shared by the encoder and decode tests. Small helpers make a label, a
 * gauge or counter series, and a family. goldenFamilies returns six families: a counter, a gauge,
 * a summary, two histograms and an untyped one. The expected-output files are compared against
 * encodings of these families, so a change here needs those files rewritten.
 */
#pragma once
// A small set of families that touches every type, escape and layout rule of the formats.

#include <limits>
#include <string>
#include <vector>

#include "metrics/model.h"

namespace exposition::testing {

namespace pb = metrics::pb;

inline pb::LabelPair label(std::string name, std::string value) { return {std::move(name), std::move(value)}; }

inline pb::Metric gauge(std::vector<pb::LabelPair> labels, double value) {
  pb::Metric m;
  m.label = std::move(labels);
  m.gauge = pb::Gauge{value};
  return m;
}

inline pb::Metric counter(std::vector<pb::LabelPair> labels, double value) {
  pb::Metric m;
  m.label = std::move(labels);
  // The counter carries no exemplar.
  m.counter = pb::Counter{value, std::nullopt};
  return m;
}

inline pb::MetricFamily family(std::string name, std::string help, pb::MetricType type,
                               std::vector<pb::Metric> metrics) {
  // Fields in order: name, help, type, series.
  return {std::move(name), std::move(help), type, std::move(metrics)};
}

inline std::vector<pb::MetricFamily> goldenFamilies() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::vector<pb::MetricFamily> out;

  out.push_back(family("http_requests_total", "Total requests served.", pb::MetricType::COUNTER,
                       {counter({label("code", "200")}, 1027), counter({label("code", "500")}, 1)}));

  // Every escape of both text forms, and a series long enough to need a two-byte length.
  out.push_back(family(
      "chef_last_successful_run", "Unix time of the \"last\" run \\ per node\nsecond line\tend\r.",
      pb::MetricType::GAUGE,
      {gauge({label("client", "web-1.example.org"), label("ip", "10.0.0.1"), label("platform", "debian"),
              label("platform_version", "12.5")},
             1.6000000005e9),
       gauge({label("client", "odd \\ \"quoted\"\nnext"), label("ip", "cr\rtab\t"),
              label("platform", "caf\xc3\xa9 \x01\x1f\x7f ~'"),
              label("platform_version", std::string(120, 'v'))},
             -2.5)}));

  pb::Metric summary;
  summary.summary = pb::Summary{1000000, 1234.5, {}};
  // Five quantiles from 0 to 1, each valued q * 0.01 + 0.00001; for example, 0.5 gives 0.00501.
  for (double q : {0.0, 0.25, 0.5, 0.75, 1.0}) summary.summary->quantile.push_back({q, q * 0.01 + 0.00001});
  out.push_back(family("rpc_duration_seconds", "RPC latency.", pb::MetricType::SUMMARY, {summary}));

  pb::Metric withInf;
  withInf.label = {label("path", "/")};
  // The cumulative counts 2, 5 and 7 end at an infinite bound equal to the sample count.
  // response_seconds below has finite bounds only, so both cases of the top bucket are covered.
  withInf.histogram = pb::Histogram{7, 1536.25, {{2, 100.0, std::nullopt}, {5, 1000.0, std::nullopt}, {7, inf, std::nullopt}}};
  // The second bucket carries an exemplar whose timestamp has negative nanos.
  withInf.histogram->bucket[1].exemplar = pb::Exemplar{{label("trace_id", "abc")}, 512.0, pb::Timestamp{1600000000, -5}};
  out.push_back(family("request_size_bytes", "Request sizes.", pb::MetricType::HISTOGRAM, {withInf}));

  pb::Metric finite;
  finite.histogram = pb::Histogram{1234567, 0.0001, {{1, 0.005, std::nullopt}, {1234000, 0.1, std::nullopt}}};
  // A millisecond timestamp on a histogram series.
  finite.timestamp_ms = 1600000000500;
  out.push_back(family("response_seconds", "Response times.", pb::MetricType::HISTOGRAM, {finite}));

  pb::Metric untyped;
  untyped.untyped = pb::Untyped{1.5e-7};
  untyped.timestamp_ms = -1;
  // An empty help, and a timestamp of -1 on an untyped series.
  out.push_back(family("legacy_value", "", pb::MetricType::UNTYPED, {untyped}));
  return out;
}

}  // namespace exposition::testing
