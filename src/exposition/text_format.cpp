#include "exposition/text_format.h"

#include <charconv>
#include <limits>
#include <string_view>

#include "exposition/number.h"
#include "exposition/proto_text.h"

namespace exposition {
namespace {

using metrics::pb::Metric;
using metrics::pb::MetricFamily;
using metrics::pb::MetricType;

std::string_view orEmpty(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}

// Copies runs of plain bytes whole; only the bytes that need escaping are looked at one by one.
template <class Escape>
void appendEscaped(std::string& out, std::string_view s, Escape escape) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* replacement = escape(s[i]);
    if (replacement == nullptr) continue;
    out.append(s.data() + run, i - run);
    out.append(replacement, 2);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

const char* helpEscape(char c) {
  if (c == '\\') return "\\\\";
  if (c == '\n') return "\\n";
  return nullptr;
}

const char* labelEscape(char c) {
  if (c == '\\') return "\\\\";
  if (c == '"') return "\\\"";
  if (c == '\n') return "\\n";
  return nullptr;
}

struct ExtraLabel {
  std::string_view name;  // empty: none
  double value = 0;
  bool plusInf = false;  // the implicit top bucket writes its bound by name
};

class Lines {
 public:
  Lines(std::string& out, const MetricFamily& family) : out_(out), name_(orEmpty(family.name)) {}

  void sample(std::string_view suffix, const Metric& m, double value, const ExtraLabel& extra = {}) {
    out_.append(name_);
    out_.append(suffix);
    labels(m, extra);
    out_ += ' ';
    appendNumber(out_, value);
    if (m.timestamp_ms) {
      char digits[24];
      out_ += ' ';
      const char* end = std::to_chars(digits, digits + sizeof digits, *m.timestamp_ms).ptr;
      out_.append(digits, static_cast<size_t>(end - digits));
    }
    out_ += '\n';
  }

 private:
  void labels(const Metric& m, const ExtraLabel& extra) {
    if (m.label.empty() && extra.name.empty()) return;
    char separator = '{';
    for (const auto& pair : m.label) {
      out_ += separator;
      separator = ',';
      out_.append(orEmpty(pair.name));
      out_.append("=\"", 2);
      appendEscaped(out_, orEmpty(pair.value), labelEscape);
      out_ += '"';
    }
    if (!extra.name.empty()) {
      out_ += separator;
      out_.append(extra.name);
      out_.append("=\"", 2);
      if (extra.plusInf) {
        out_.append("+Inf", 4);
      } else {
        appendNumber(out_, extra.value);
      }
      out_ += '"';
    }
    out_ += '}';
  }

  std::string& out_;
  std::string_view name_;
};

base::Error expected(std::string_view type, const MetricFamily& family, const Metric& m) {
  std::string text = "expected ";
  text.append(type);
  text.append(" in metric ");
  text.append(orEmpty(family.name));
  text += ' ';
  text.append(compactText(m));
  return base::Error(std::move(text));
}

// Appends the family's lines to `out`; on a refusal what was appended so far stays.
base::Error render(std::string& out, const MetricFamily& family) {
  const std::string_view name = orEmpty(family.name);
  if (family.help) {
    out.append("# HELP ", 7);
    out.append(name);
    out += ' ';
    appendEscaped(out, *family.help, helpEscape);
    out += '\n';
  }

  const MetricType type = family.type.value_or(MetricType::COUNTER);
  std::string_view keyword;
  switch (type) {
    case MetricType::COUNTER: keyword = "counter"; break;
    case MetricType::GAUGE: keyword = "gauge"; break;
    case MetricType::SUMMARY: keyword = "summary"; break;
    case MetricType::UNTYPED: keyword = "untyped"; break;
    case MetricType::HISTOGRAM: keyword = "histogram"; break;
    default:
      return base::Error("unknown metric type " + std::to_string(static_cast<int32_t>(type)));
  }
  out.append("# TYPE ", 7);
  out.append(name);
  out += ' ';
  out.append(keyword);
  out += '\n';

  Lines lines(out, family);
  for (const Metric& m : family.metric) {
    switch (type) {
      case MetricType::COUNTER:
        if (!m.counter) return expected("counter", family, m);
        lines.sample({}, m, m.counter->value.value_or(0));
        break;
      case MetricType::GAUGE:
        if (!m.gauge) return expected("gauge", family, m);
        lines.sample({}, m, m.gauge->value.value_or(0));
        break;
      case MetricType::UNTYPED:
        if (!m.untyped) return expected("untyped", family, m);
        lines.sample({}, m, m.untyped->value.value_or(0));
        break;
      case MetricType::SUMMARY: {
        if (!m.summary) return expected("summary", family, m);
        const auto& s = *m.summary;
        for (const auto& q : s.quantile) {
          lines.sample({}, m, q.value.value_or(0), {"quantile", q.quantile.value_or(0)});
        }
        lines.sample("_sum", m, s.sample_sum.value_or(0));
        lines.sample("_count", m, static_cast<double>(s.sample_count.value_or(0)));
        break;
      }
      case MetricType::HISTOGRAM: {
        if (!m.histogram) return expected("histogram", family, m);
        const auto& h = *m.histogram;
        bool hasInfBucket = false;
        for (const auto& b : h.bucket) {
          const double bound = b.upper_bound.value_or(0);
          hasInfBucket = hasInfBucket || bound > std::numeric_limits<double>::max();
          lines.sample("_bucket", m, static_cast<double>(b.cumulative_count.value_or(0)), {"le", bound});
        }
        const auto count = static_cast<double>(h.sample_count.value_or(0));
        if (!hasInfBucket) lines.sample("_bucket", m, count, {"le", 0, true});
        lines.sample("_sum", m, h.sample_sum.value_or(0));
        lines.sample("_count", m, count);
        break;
      }
    }
  }
  return {};
}

}  // namespace

Written writeText(base::Writer& out, const MetricFamily& family, std::string& scratch) {
  if (family.metric.empty()) {
    return {0, base::Error("MetricFamily has no metrics: " + compactText(family))};
  }
  if (orEmpty(family.name).empty()) {
    return {0, base::Error("MetricFamily has no name: " + compactText(family))};
  }
  scratch.clear();
  base::Error refused = render(scratch, family);
  Written result;
  if (!scratch.empty()) {
    result.error = out.write(scratch);
    if (!result.error) result.bytes = scratch.size();
  }
  if (refused) result.error = std::move(refused);
  return result;
}

}  // namespace exposition
