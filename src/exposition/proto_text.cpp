/*
 * Prints a family, or one metric, in the protocol-buffer text format, multi-line or compact. One
 * Printer walks the fields in schema order and skips unset ones. open and close track the nesting
 * depth; in the multi-line layout that depth drives the indentation, while compact mode has no
 * indent and ends each field with a space instead of a line feed. Strings get C-style escapes,
 * with octal for any other non-printable byte. Doubles use the shortest round-trip form, with nan,
 * inf and signed zero spelled out.
 */
#include "exposition/proto_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "exposition/number.h"

namespace exposition {
namespace {

using namespace metrics::pb;

// Walks the schema in declaration order; the two layouts differ only in the separators.
class Printer {
 public:
  Printer(std::string& out, bool compact) : out_(out), compact_(compact) {}

  void print(const metrics::FamilyView& f) {
    if (f.name()) string("name", *f.name());
    if (f.help()) string("help", *f.help());
    if (f.type()) enumValue("type", *f.type());
    // Each series becomes one nested metric message.
    f.forEachSeries([&](const Metric& m) {
      open("metric");
      print(m);
      close();
    });
  }

  void print(const Metric& m) {
    // Fields print in this function's order, which is label, gauge, counter, summary, untyped,
    // histogram and then timestamp_ms.
    labels(m.label);
    if (m.gauge) {
      open("gauge");
      if (m.gauge->value) number("value", *m.gauge->value);
      close();
    }
    if (m.counter) {
      open("counter");
      if (m.counter->value) number("value", *m.counter->value);
      if (m.counter->exemplar) exemplar(*m.counter->exemplar);
      close();
    }
    if (m.summary) {
      open("summary");
      summary(*m.summary);
      close();
    }
    if (m.untyped) {
      open("untyped");
      if (m.untyped->value) number("value", *m.untyped->value);
      close();
    }
    if (m.histogram) {
      open("histogram");
      histogram(*m.histogram);
      close();
    }
    if (m.timestamp_ms) integer("timestamp_ms", *m.timestamp_ms);
  }

 private:
  void summary(const Summary& s) {
    if (s.sample_count) integer("sample_count", *s.sample_count);
    if (s.sample_sum) number("sample_sum", *s.sample_sum);
    for (const auto& q : s.quantile) {
      open("quantile");
      if (q.quantile) number("quantile", *q.quantile);
      if (q.value) number("value", *q.value);
      close();
    }
  }

  void histogram(const Histogram& h) {
    if (h.sample_count) integer("sample_count", *h.sample_count);
    if (h.sample_sum) number("sample_sum", *h.sample_sum);
    for (const auto& b : h.bucket) {
      open("bucket");
      if (b.cumulative_count) integer("cumulative_count", *b.cumulative_count);
      if (b.upper_bound) number("upper_bound", *b.upper_bound);
      if (b.exemplar) exemplar(*b.exemplar);
      close();
    }
  }

  void exemplar(const Exemplar& e) {
    open("exemplar");
    labels(e.label);
    if (e.value) number("value", *e.value);
    if (e.timestamp) {
      open("timestamp");
      if (e.timestamp->seconds) integer("seconds", *e.timestamp->seconds);
      if (e.timestamp->nanos) integer("nanos", *e.timestamp->nanos);
      close();
    }
    close();
  }

  void labels(const std::vector<LabelPair>& pairs) {
    for (const auto& p : pairs) {
      open("label");
      if (p.name) string("name", *p.name);
      if (p.value) string("value", *p.value);
      close();
    }
  }

  // Two spaces per depth level; compact output is never indented.
  void indent() {
    if (!compact_) out_.append(depth_ * 2, ' ');
  }

  void key(std::string_view name) {
    indent();
    out_.append(name);
    out_.append(compact_ ? ":" : ": ");
  }

  // Every scalar field and every closing bracket ends here. This is why non-empty compact output
  // always ends with a space.
  void end() { out_ += compact_ ? ' ' : '\n'; }

  // Multi-line gives "metric: <" ending its line with children one level deeper; compact gives
  // "metric:<" with no space.
  void open(std::string_view name) {
    key(name);
    out_ += '<';
    if (!compact_) out_ += '\n';
    ++depth_;
  }

  // Depth drops before indenting, so the closing bracket lines up with the key that opened it.
  void close() {
    --depth_;
    indent();
    out_ += '>';
    end();
  }

  void string(std::string_view name, std::string_view s) {
    key(name);
    out_ += '"';
    // Printable ASCII other than the quote and backslash is not copied byte by byte: the pending
    // run is flushed in one append at each escape and at the end.
    size_t run = 0;  // start of the bytes not yet copied, written whole when they need no escape
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c <= 0x7E && c != '"' && c != '\\') continue;
      out_.append(s.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '\t': out_.append("\\t", 2); break;
        case '\n': out_.append("\\n", 2); break;
        case '\r': out_.append("\\r", 2); break;
        case '"': out_.append("\\\"", 2); break;
        case '\\': out_.append("\\\\", 2); break;
        // Any other byte, including each byte of a multi-byte UTF-8 sequence, becomes a
        // three-digit octal escape: 0xC3 gives \303 and 0x01 gives \001.
        default: {
          const char octal[4] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                 static_cast<char>('0' + (c & 7))};
          out_.append(octal, 4);
        }
      }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
    end();
  }

  void enumValue(std::string_view name, MetricType type) {
    // The name is picked by the enum's integer value, so this array's order must follow those
    // values.
    static constexpr std::string_view names[] = {"COUNTER", "GAUGE", "SUMMARY", "UNTYPED", "HISTOGRAM"};
    const auto v = static_cast<int32_t>(type);
    if (v >= 0 && v < 5) {
      key(name);
      out_.append(names[v]);
      end();
    } else {
      integer(name, v);  // a value outside the schema has no name to show
    }
  }

  template <class Int>
  void integer(std::string_view name, Int v) {
    key(name);
    // 24 characters hold any 64-bit integer with its sign, which needs at most 20.
    char digits[24];
    const char* last = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out_.append(digits, static_cast<size_t>(last - digits));
    end();
  }

  void number(std::string_view name, double v) {
    key(name);
    // Non-finite values and zero get fixed spellings because appendShortest takes only finite
    // nonzero values. signbit keeps negative zero as "-0".
    if (std::isnan(v)) {
      out_.append("nan");
    } else if (std::isinf(v)) {
      out_.append(v > 0 ? "inf" : "-inf");
    } else if (v == 0) {
      out_.append(std::signbit(v) ? "-0" : "0");
    } else {
      appendShortest(out_, v);
    }
    end();
  }

  std::string& out_;
  bool compact_;
  size_t depth_ = 0;
};

}  // namespace

void appendProtoText(std::string& out, const metrics::FamilyView& family) {
  // This line feed follows the last field's own line feed and so makes the empty line that ends
  // the family.
  Printer(out, false).print(family);
  out += '\n';
}

void appendCompactTextLine(std::string& out, const metrics::FamilyView& family) {
  Printer(out, true).print(family);
  // In compact form the whole family is one line, ended by this line feed after the last field's
  // trailing space.
  out += '\n';
}

// Unlike the family printers, compactText adds no final line feed, so error texts can embed it.
std::string compactText(const Metric& metric) {
  std::string out;
  Printer(out, true).print(metric);
  return out;
}

std::string compactText(const metrics::FamilyView& family) {
  std::string out;
  Printer(out, true).print(family);
  return out;
}

}  // namespace exposition
