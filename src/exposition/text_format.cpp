/*
 * Renders a family in the Prometheus text exposition format: a HELP line if help is set, a TYPE
 * line, then the sample lines of each series as its type dictates. Lines asks the Buffer for a
 * worst-case size once per line and then writes through a raw pointer, so each size formula must
 * cover every byte the line can take. writeText first checks that the family has series and a
 * name, then renders into the scratch buffer. It writes whatever was rendered, and a series'
 * refusal takes precedence over the write's result.
 */
#include "exposition/text_format.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/word_search.h"
#include "exposition/number.h"
#include "exposition/proto_text.h"

namespace exposition {
namespace {

using metrics::FamilyView;
using metrics::pb::Metric;
using metrics::pb::MetricType;

std::string_view orEmpty(const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); }

char* copy(char* p, std::string_view s) {
  if (s.empty()) return p;  // an empty view may carry no pointer at all
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Escapes are applied while copying, into room reserved for twice the input. Label values are
// scanned eight bytes at a time: a word holding none of the escaped bytes is copied whole.
template <bool Quote>
char* escape(char* p, std::string_view s) {
  const char* in = s.data();
  const char* const end = in + s.size();
  // Each full 8-byte word is copied out speculatively. If the word holds a byte to escape, p does
  // not advance, and the byte loop below rewrites it from the same spot.
  for (; end - in >= 8; in += 8) {
    uint64_t word;
    std::memcpy(&word, in, 8);
    std::memcpy(p, in, 8);
    // A zero combined result is taken to mean that none of the eight bytes needs an escape.
    if (!(base::bytesEqual(word, '\\') | base::bytesEqual(word, '\n') | (Quote ? base::bytesEqual(word, '"') : 0))) {
      p += 8;
      continue;
    }
    for (int i = 0; i < 8; ++i) {
      const char c = in[i];
      if (c == '\\' || c == '\n' || (Quote && c == '"')) {
        *p++ = '\\';
        *p++ = c == '\n' ? 'n' : c;
      } else {
        *p++ = c;
      }
    }
  }
  // The final bytes, fewer than eight, are handled one at a time.
  for (; in < end; ++in) {
    const char c = *in;
    if (c == '\\' || c == '\n' || (Quote && c == '"')) {
      *p++ = '\\';
      *p++ = c == '\n' ? 'n' : c;
    } else {
      *p++ = c;
    }
  }
  return p;
}

// HELP text escapes backslash and line feed; label values also escape the double quote.
char* escapeHelp(char* p, std::string_view s) { return escape<false>(p, s); }
char* escapeLabel(char* p, std::string_view s) { return escape<true>(p, s); }

struct ExtraLabel {
  std::string_view name;  // empty: none
  double value = 0;
};

// Each line asks the buffer once for the most it could take, then writes unchecked.
class Lines {
 public:
  Lines(Buffer& out, std::string_view name) : out_(out), name_(name) {}

  void header(std::string_view tag, std::string_view text, bool escape) {
    // The room covers the tag, the name, the space, the line feed and twice the text in case every
    // byte is escaped. "# HELP " with name "up" and help "a\b" asks 7+2+2+6 = 17 bytes and writes
    // 15.
    char* p = out_.room(tag.size() + name_.size() + 2 + 2 * text.size());
    p = copy(p, tag);
    p = copy(p, name_);
    *p++ = ' ';
    // TYPE keywords are fixed words and go unescaped.
    p = escape ? escapeHelp(p, text) : copy(p, text);
    *p++ = '\n';
    out_.commit(p);
  }

  // Starts a series: its label pairs are measured once for all of its lines.
  void series(const Metric& m) {
    metric_ = &m;
    labelRoom_ = 2;
    // Each pair needs its name, twice its value for escapes, and 4 for the separator, '=' and two
    // quotes; the starting 2 covers the braces.
    for (const auto& pair : m.label) labelRoom_ += orEmpty(pair.name).size() + 2 * orEmpty(pair.value).size() + 4;
  }

  void sample(std::string_view suffix, double value, const ExtraLabel& extra = {}) {
    // extraRoom covers the separator, '=', two quotes and a name as long as "quantile", plus the
    // number. valueRoom is the space, the value, the space, up to 24 timestamp characters and the
    // line feed.
    constexpr size_t extraRoom = 16 + kMaxNumberChars;
    constexpr size_t valueRoom = 1 + kMaxNumberChars + 1 + 24 + 1;
    char* p = out_.room(name_.size() + suffix.size() + labelRoom_ + extraRoom + valueRoom);
    p = copy(p, name_);
    p = copy(p, suffix);
    const Metric& m = *metric_;
    // Braces appear only when there is a pair or an extra label; a series with neither prints
    // "name value".
    if (!m.label.empty() || !extra.name.empty()) {
      char separator = '{';
      for (const auto& pair : m.label) {
        *p++ = separator;
        separator = ',';
        p = copy(p, orEmpty(pair.name));
        *p++ = '=';
        *p++ = '"';
        p = escapeLabel(p, orEmpty(pair.value));
        *p++ = '"';
      }
      if (!extra.name.empty()) {
        *p++ = separator;
        p = copy(p, extra.name);
        *p++ = '=';
        *p++ = '"';
        // The extra label's value uses the number format: le="+Inf", quantile="0.5".
        p = writeNumber(p, extra.value);
        *p++ = '"';
      }
      *p++ = '}';
    }
    *p++ = ' ';
    p = writeNumber(p, value);
    if (m.timestamp_ms) {
      *p++ = ' ';
      p = std::to_chars(p, p + 24, *m.timestamp_ms).ptr;
    }
    *p++ = '\n';
    out_.commit(p);
  }

 private:
  Buffer& out_;
  std::string_view name_;
  const Metric* metric_ = nullptr;
  size_t labelRoom_ = 0;
};

// The refusal text quotes the family name and then the series in compact text form.
base::Error expected(std::string_view type, const FamilyView& family, const Metric& m) {
  std::string text = "expected ";
  text.append(type);
  text.append(" in metric ");
  text.append(orEmpty(family.name()));
  text += ' ';
  text.append(compactText(m));
  return base::Error(std::move(text));
}

// Appends the lines of one series, or returns the kind of value it lacks for `type` and appends
// nothing.
std::string_view renderSeries(Lines& lines, MetricType type, const Metric& m) {
  lines.series(m);
  switch (type) {
    case MetricType::COUNTER:
      if (!m.counter) return "counter";
      // A missing value inside a present counter, gauge or untyped message is rendered as 0.
      lines.sample({}, m.counter->value.value_or(0));
      break;
    case MetricType::GAUGE:
      if (!m.gauge) return "gauge";
      lines.sample({}, m.gauge->value.value_or(0));
      break;
    case MetricType::UNTYPED:
      if (!m.untyped) return "untyped";
      lines.sample({}, m.untyped->value.value_or(0));
      break;
    case MetricType::SUMMARY: {
      if (!m.summary) return "summary";
      const auto& s = *m.summary;
      for (const auto& q : s.quantile) {
        // There is one line per quantile, labelled by its quantile, and then _sum and _count.
        lines.sample({}, q.value.value_or(0), {"quantile", q.quantile.value_or(0)});
      }
      lines.sample("_sum", s.sample_sum.value_or(0));
      lines.sample("_count", static_cast<double>(s.sample_count.value_or(0)));
      break;
    }
    case MetricType::HISTOGRAM: {
      if (!m.histogram) return "histogram";
      const auto& h = *m.histogram;
      bool hasInfBucket = false;
      for (const auto& b : h.bucket) {
        const double bound = b.upper_bound.value_or(0);
        // A bound above the largest double is +Inf. Without such a bucket, one is added with the
        // sample count: buckets le 1 and le 5 with a count of 7 add name_bucket{le="+Inf"} 7.
        hasInfBucket = hasInfBucket || bound > std::numeric_limits<double>::max();
        lines.sample("_bucket", static_cast<double>(b.cumulative_count.value_or(0)), {"le", bound});
      }
      const auto count = static_cast<double>(h.sample_count.value_or(0));
      if (!hasInfBucket) lines.sample("_bucket", count, {"le", std::numeric_limits<double>::infinity()});
      lines.sample("_sum", h.sample_sum.value_or(0));
      lines.sample("_count", count);
      break;
    }
  }
  return {};
}

// Appends the family's lines to `out`; on a refusal what was appended so far stays.
base::Error render(Buffer& out, const FamilyView& family) {
  Lines lines(out, orEmpty(family.name()));
  if (family.help()) lines.header("# HELP ", *family.help(), true);

  // An unset type is treated as counter.
  const MetricType type = family.type().value_or(MetricType::COUNTER);
  std::string_view keyword;
  switch (type) {
    case MetricType::COUNTER: keyword = "counter"; break;
    case MetricType::GAUGE: keyword = "gauge"; break;
    case MetricType::SUMMARY: keyword = "summary"; break;
    case MetricType::UNTYPED: keyword = "untyped"; break;
    case MetricType::HISTOGRAM: keyword = "histogram"; break;
    // An unknown type is refused after the HELP line has been appended but before the TYPE line.
    default: return base::Error("unknown metric type " + std::to_string(static_cast<int32_t>(type)));
  }
  lines.header("# TYPE ", keyword, false);

  base::Error refused;
  // A series lacking its type's value appends nothing, and the callback reports false for it.
  // refused keeps that series' error, while earlier series' lines stay in the buffer.
  family.forEachSeries([&](const Metric& m) {
    const std::string_view lacking = renderSeries(lines, type, m);
    if (!lacking.empty()) refused = expected(lacking, family, m);
    return lacking.empty();
  });
  return refused;
}

}  // namespace

Written writeText(base::Writer& out, const FamilyView& family, Buffer& scratch) {
  // A family with no series or no name is refused before anything is rendered, with 0 bytes
  // written.
  if (family.size() == 0) {
    return {0, base::Error("MetricFamily has no metrics: " + compactText(family))};
  }
  if (orEmpty(family.name()).empty()) {
    return {0, base::Error("MetricFamily has no name: " + compactText(family))};
  }
  scratch.clear();
  base::Error refused = render(scratch, family);
  Written result;
  // The rendered lines are written even when a series was refused. bytes counts only a write that
  // succeeded.
  if (!scratch.empty()) {
    result.error = out.write(scratch.view());
    if (!result.error.failed()) result.bytes = scratch.size();
  }
  // A refusal replaces the write's result, so it is reported even when the write succeeded.
  if (refused.failed()) result.error = std::move(refused);
  return result;
}

}  // namespace exposition
