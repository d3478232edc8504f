/*
 * Encodes a family in the proto2 wire format by hand. Helpers append a tag and a value for varint,
 * fixed 64-bit and length-delimited fields. Nested brackets each submessage and fixes its length
 * prefix when it goes out of scope. appendWire writes name, help and type, then one metric message
 * in field 4 per series; unset optional fields are left out.
 */
#include "exposition/proto_wire.h"

#include <bit>

namespace exposition {
namespace {

using namespace metrics::pb;

enum class WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2 };

void tag(std::string& out, uint32_t field, WireType type) {
  // The tag is the field number shifted left three bits, with the wire type in the low bits: field
  // 4 as bytes gives 4<<3|2 = 34.
  appendVarint(out, (field << 3) | static_cast<uint32_t>(type));
}

void uint(std::string& out, uint32_t field, uint64_t v) {
  tag(out, field, WireType::kVarint);
  appendVarint(out, v);
}

// Signed values travel as their 64-bit two's complement, so a negative one takes ten bytes.
void sint(std::string& out, uint32_t field, int64_t v) { uint(out, field, static_cast<uint64_t>(v)); }

void fixed(std::string& out, uint32_t field, double v) {
  tag(out, field, WireType::kFixed64);
  // A double goes as its IEEE bit pattern in eight little-endian bytes. Writing it byte by byte
  // keeps the host byte order out of it.
  auto bits = std::bit_cast<uint64_t>(v);
  char le[8];
  for (char& b : le) {
    b = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  out.append(le, 8);
}

void bytes(std::string& out, uint32_t field, std::string_view s) {
  tag(out, field, WireType::kBytes);
  appendVarint(out, s.size());
  out.append(s);
}

// A nested message's length precedes it but is known only afterwards: leave one byte for it,
// which is enough for almost every message here, and widen the gap in the rare other case.
class Nested {
 public:
  Nested(std::string& out, uint32_t field) : out_(out) {
    tag(out, field, WireType::kBytes);
    // This is a placeholder length byte, and start_ marks where the body begins.
    out.push_back('\0');
    start_ = out.size();
  }
  // A length below 128 fits the reserved byte as a one-byte varint. A longer one replaces that
  // byte with the full varint, shifting the body right: a 300-byte body gets the two bytes 0xAC
  // 0x02.
  ~Nested() {
    const size_t length = out_.size() - start_;
    if (length < 0x80) {
      out_[start_ - 1] = static_cast<char>(length);
      return;
    }
    std::string prefix;
    appendVarint(prefix, length);
    out_.replace(start_ - 1, 1, prefix);
  }
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;

 private:
  std::string& out_;
  size_t start_;
};

void labels(std::string& out, uint32_t field, const std::vector<LabelPair>& pairs) {
  for (const auto& p : pairs) {
    Nested n(out, field);
    if (p.name) bytes(out, 1, *p.name);
    if (p.value) bytes(out, 2, *p.value);
  }
}

void exemplar(std::string& out, uint32_t field, const Exemplar& e) {
  // Nested destructors run innermost first, so any inner prefix that was widened is already in
  // place when the outer length is taken.
  Nested n(out, field);
  labels(out, 1, e.label);
  if (e.value) fixed(out, 2, *e.value);
  if (e.timestamp) {
    Nested t(out, 3);
    if (e.timestamp->seconds) sint(out, 1, *e.timestamp->seconds);
    if (e.timestamp->nanos) sint(out, 2, *e.timestamp->nanos);
  }
}

void value(std::string& out, uint32_t field, const std::optional<double>& v) {
  Nested n(out, field);
  if (v) fixed(out, 1, *v);
}

void summary(std::string& out, const Summary& s) {
  Nested n(out, 4);
  if (s.sample_count) uint(out, 1, *s.sample_count);
  if (s.sample_sum) fixed(out, 2, *s.sample_sum);
  for (const auto& q : s.quantile) {
    // Each quantile has its own Nested, so its length is settled at the end of each loop pass,
    // before the summary's.
    Nested e(out, 3);
    if (q.quantile) fixed(out, 1, *q.quantile);
    if (q.value) fixed(out, 2, *q.value);
  }
}

void histogram(std::string& out, const Histogram& h) {
  Nested n(out, 7);
  if (h.sample_count) uint(out, 1, *h.sample_count);
  if (h.sample_sum) fixed(out, 2, *h.sample_sum);
  for (const auto& b : h.bucket) {
    Nested e(out, 3);
    if (b.cumulative_count) uint(out, 1, *b.cumulative_count);
    if (b.upper_bound) fixed(out, 2, *b.upper_bound);
    if (b.exemplar) exemplar(out, 3, *b.exemplar);
  }
}

void metric(std::string& out, const Metric& m) {
  Nested n(out, 4);
  labels(out, 1, m.label);
  if (m.gauge) value(out, 2, m.gauge->value);
  if (m.counter) {
    Nested c(out, 3);
    if (m.counter->value) fixed(out, 1, *m.counter->value);
    if (m.counter->exemplar) exemplar(out, 2, *m.counter->exemplar);
  }
  if (m.summary) summary(out, *m.summary);
  if (m.untyped) value(out, 5, m.untyped->value);
  // timestamp_ms (field 6) is written before the histogram (field 7), which keeps field-number
  // order.
  if (m.timestamp_ms) sint(out, 6, *m.timestamp_ms);
  if (m.histogram) histogram(out, *m.histogram);
}

}  // namespace

void appendVarint(std::string& out, uint64_t v) {
  char buf[10];
  size_t n = 0;
  // Seven bits go in each byte, low group first, with the high bit set on all but the last. For
  // example, 300 gives 0xAC 0x02, and ten bytes cover any 64-bit value.
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

void appendWire(std::string& out, const metrics::FamilyView& family) {
  if (family.name()) bytes(out, 1, *family.name());
  if (family.help()) bytes(out, 2, *family.help());
  // The type enum goes out as a varint through sint, so a negative value would take ten bytes.
  if (family.type()) sint(out, 3, static_cast<int32_t>(*family.type()));
  family.forEachSeries([&](const Metric& m) { metric(out, m); });
}

}  // namespace exposition
