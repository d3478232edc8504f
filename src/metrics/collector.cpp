/*
 * Builds and validates family definitions and makes the samples collectors yield. Desc's
 * constructor stops at the first failed check and stores it in error. makeSample lays a Desc's
 * labels out in the name order the checks expect, and the typed helpers add one value message.
 */
#include "metrics/collector.h"

#include <algorithm>
#include <set>

#include "base/utf8.h"
#include "metrics/names.h"

namespace metrics {

Desc::Desc(std::string name_, std::string help_, std::vector<std::string> variableLabels_,
           std::vector<std::pair<std::string, std::string>> constLabels_)
    : name(std::move(name_)),
      help(std::move(help_)),
      variableLabels(std::move(variableLabels_)),
      constLabels(std::move(constLabels_)) {
  // The constant labels are sorted first, so constLabels is name-ordered even when a later check
  // fails.
  std::sort(constLabels.begin(), constLabels.end());
  if (!isValidMetricName(name)) {
    error = base::Error("\"" + name + "\" is not a valid metric name");
    return;
  }
  // One set covers both lists, so a constant and a variable label with the same name are refused
  // too. Its views point into the members, which are not changed here.
  std::set<std::string_view> seen;
  for (const auto& [label, value] : constLabels) {
    if (!isValidLabelName(label)) {
      error = base::Error("\"" + label + "\" is not a valid label name for metric \"" + name + "\"");
      return;
    }
    if (!base::isValidUtf8(value)) {
      error = base::Error("label value \"" + value + "\" is not valid UTF-8");
      return;
    }
    if (!seen.insert(label).second) {
      error = base::Error("duplicate label names in constant and variable labels for metric \"" + name + "\"");
      return;
    }
  }
  for (const auto& label : variableLabels) {
    if (!isValidLabelName(label)) {
      error = base::Error("\"" + label + "\" is not a valid label name for metric \"" + name + "\"");
      return;
    }
    if (!seen.insert(label).second) {
      error = base::Error("duplicate label names in constant and variable labels for metric \"" + name + "\"");
      return;
    }
  }
}

Sample makeSample(const Desc& desc, std::span<const std::string> values) {
  Sample s;
  s.desc = &desc;
  auto& labels = s.metric.label;
  labels.reserve(desc.constLabels.size() + desc.variableLabels.size());
  for (const auto& [name, value] : desc.constLabels) labels.push_back({name, value});
  // Pairs are made only as far as both counts reach: extra values are ignored, and labels without
  // a value are left out.
  for (size_t i = 0; i < desc.variableLabels.size() && i < values.size(); ++i) {
    labels.push_back({desc.variableLabels[i], values[i]});
  }
  // For example, constant dc=a and variables zone, host with values eu, h1 give dc=a, host=h1,
  // zone=eu.
  std::sort(labels.begin(), labels.end(), [](const LabelPair& a, const LabelPair& b) { return *a.name < *b.name; });
  return s;
}

Sample gaugeSample(const Desc& desc, double value, std::span<const std::string> values) {
  Sample s = makeSample(desc, values);
  s.metric.gauge = pb::Gauge{value};
  return s;
}

Sample counterSample(const Desc& desc, double value, std::span<const std::string> values) {
  Sample s = makeSample(desc, values);
  s.metric.counter = pb::Counter{value, std::nullopt};
  return s;
}

std::optional<MetricType> sampleType(const Metric& m) {
  // When more than one message is set, the first in this order decides.
  if (m.gauge) return MetricType::GAUGE;
  if (m.counter) return MetricType::COUNTER;
  if (m.summary) return MetricType::SUMMARY;
  if (m.untyped) return MetricType::UNTYPED;
  if (m.histogram) return MetricType::HISTOGRAM;
  return std::nullopt;
}

}  // namespace metrics
