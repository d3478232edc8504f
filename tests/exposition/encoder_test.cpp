/*
 * Tests the Encoder, which writes metric families to a base::Writer in one of four formats: plain
 * text, length-delimited protocol buffers, and the multi-line and one-line protobuf text forms.
 * Families come from goldenFamilies or from the families.h helpers. They go through encodeAll into
 * a StringWriter and are compared with files under tests/exposition/golden, fixed strings or fixed
 * bytes. RecordingWriter keeps each write apart and can refuse writes from a chosen one onward, so
 * tests can count writes per family and see how far a reply gets when the writer breaks. writeText
 * is also called directly with a scratch Buffer, to see what it refuses and what it has already
 * handed over.
 */
#include "exposition/encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "exposition/proto_wire.h"
#include "exposition/text_format.h"
#include "families.h"

namespace exposition {
namespace {

using namespace exposition::testing;
using ::testing::HasSubstr;

// Every test that loops over formats covers these four.
constexpr Format kFormats[] = {Format::kText, Format::kProtoDelimited, Format::kProtoText, Format::kProtoCompactText};

// Keeps each write apart so tests can see where one ends; fails every write after the first `ok`.
class RecordingWriter final : public base::Writer {
 public:
  // ok is how many writes succeed. The default, the largest size_t, lets every write through, and
  // 0 refuses the very first one.
  explicit RecordingWriter(size_t ok = std::numeric_limits<size_t>::max()) : ok_(ok) {}
  // Compares the number of stored writes with ok_, so with ok = 2 the first two writes are kept.
  // Since a refused write is not stored, the count stays at 2 and the third and every later write
  // returns the broken-pipe error.
  base::Error write(std::string_view bytes) override {
    if (writes.size() == ok_) return base::Error("write: broken pipe");
    writes.emplace_back(bytes);
    return {};
  }
  // Concatenates the writes in order, giving the bytes a single stream would hold.
  std::string joined() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  std::vector<std::string> writes;

 private:
  size_t ok_;
};

// One Encoder serves all families, so any state it keeps between families is exercised. A failed
// encode is reported with the format's number and the loop goes on to the next family.
std::string encodeAll(Format format, const std::vector<pb::MetricFamily>& families) {
  base::StringWriter out;
  Encoder encoder(out, format);
  for (const auto& f : families) EXPECT_FALSE(encoder.encode(f).failed()) << static_cast<int>(format);
  return out.str();
}

// Indexes names by the format's numeric value, so the array order must follow the Format enum's
// values.
std::string goldenPath(Format format) {
  const char* names[] = {"families.txt", "families.delimited", "families.prototext", "families.compact"};
  return std::string(DRAVO_SOURCE_DIR) + "/tests/exposition/golden/" + names[static_cast<int>(format)];
}

// Each content type is fixed exactly, every parameter included.
TEST(Encoder, ContentTypes) {
  EXPECT_EQ(contentType(Format::kText), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(contentType(Format::kProtoDelimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  EXPECT_EQ(contentType(Format::kProtoText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text");
  EXPECT_EQ(contentType(Format::kProtoCompactText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text");
}

// Set DRAVO_UPDATE_GOLDEN=1 to rewrite the files after a deliberate change; review the diff.
TEST(Encoder, MatchesGoldenFiles) {
  const auto families = goldenFamilies();
  for (Format format : kFormats) {
    const std::string got = encodeAll(format, families);
    const std::string path = goldenPath(format);
    // With DRAVO_UPDATE_GOLDEN set to any value, each format's output overwrites its file and no
    // comparison is made, so such a run passes whatever the output.
    if (std::getenv("DRAVO_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(path, std::ios::binary) << got;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file stops the test here rather than comparing against empty text.
    ASSERT_TRUE(in) << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << path;
  }
}

// Families follow each other with nothing between them; the text forms end each family with
// their own line end.
TEST(Encoder, ConcatenatesFamilies) {
  // Encoding the families one at a time and joining the results must give the same bytes as one
  // encoder over the whole list. This shows that no separator, header or state passes from one
  // family to the next.
  const auto families = goldenFamilies();
  for (Format format : kFormats) {
    std::string pieces;
    for (const auto& f : families) pieces += encodeAll(format, {f});
    EXPECT_EQ(encodeAll(format, families), pieces);
  }
  for (const auto& f : families) {
    const std::string text = encodeAll(Format::kProtoText, {f});
    // The multi-line protobuf text form ends each family with exactly one blank line: two line
    // ends, but not three.
    EXPECT_TRUE(text.ends_with("\n\n") && !text.ends_with("\n\n\n")) << text;
    const std::string compact = encodeAll(Format::kProtoCompactText, {f});
    // The compact form is compactText's output plus one line end, which is the only one in it and
    // follows the closing "> ".
    EXPECT_EQ(compact, compactText(f) + "\n");
    EXPECT_EQ(compact.find('\n'), compact.size() - 1);
    EXPECT_TRUE(compact.ends_with("> \n"));
  }
}

TEST(Encoder, NegativeZeroAndUnitValues) {
  // Text exposition writes -0.0 as 0, while both protobuf text forms keep the sign as -0.
  const auto f = family("z", "h", pb::MetricType::GAUGE,
                        {gauge({}, -0.0), gauge({label("a", "b")}, 1), gauge({}, -1), gauge({}, 0)});
  EXPECT_EQ(encodeAll(Format::kText, {f}), "# HELP z h\n# TYPE z gauge\nz 0\nz{a=\"b\"} 1\nz -1\nz 0\n");
  EXPECT_EQ(encodeAll(Format::kProtoCompactText, {f}),
            "name:\"z\" help:\"h\" type:GAUGE metric:<gauge:<value:-0 > > "
            "metric:<label:<name:\"a\" value:\"b\" > gauge:<value:1 > > metric:<gauge:<value:-1 > > "
            "metric:<gauge:<value:0 > > \n");
  EXPECT_THAT(encodeAll(Format::kProtoText, {f}), HasSubstr("metric: <\n  gauge: <\n    value: -0\n  >\n>\n"));
  // -0 keeps its sign bit on the wire: 0x8000000000000000 little-endian.
  const std::string negZero = {'\x22', '\x0b', '\x12', '\x09', '\x09', 0, 0, 0, 0, 0, 0, 0, '\x80'};
  EXPECT_THAT(encodeAll(Format::kProtoDelimited, {f}), HasSubstr(negZero));
}

TEST(Encoder, EmptyHelpAndNoType) {
  // Resetting the type still prints "# TYPE c counter" in text, but the compact form then leaves
  // out the type field. An empty help still gives a HELP line ending in a space, while resetting
  // help drops that line.
  pb::MetricFamily f = family("c", "", pb::MetricType::COUNTER, {counter({}, 3)});
  f.type.reset();  // counts as a counter
  EXPECT_EQ(encodeAll(Format::kText, {f}), "# HELP c \n# TYPE c counter\nc 3\n");
  EXPECT_EQ(encodeAll(Format::kProtoCompactText, {f}), "name:\"c\" help:\"\" metric:<counter:<value:3 > > \n");
  f.help.reset();
  EXPECT_EQ(encodeAll(Format::kText, {f}), "# TYPE c counter\nc 3\n");
}

// Fields by ascending number (timestamp_ms before histogram), zero values still written, a
// negative int64 and an unknown enum value as ten-byte and plain varints.
TEST(Encoder, WireEncodingDetails) {
  // A histogram holding only a zero sample count, a timestamp of -1, no help and type 7, which
  // lies outside the named types. The compact text prints the unknown type as its number.
  pb::Metric m;
  m.histogram = pb::Histogram{0, std::nullopt, {}};
  m.timestamp_ms = -1;
  pb::MetricFamily f{"h", std::nullopt, static_cast<pb::MetricType>(7), {m}};
  const std::string want = {'\x16', '\x0a', '\x01', 'h', '\x18', '\x07', '\x22', '\x0f', '\x30',
                            '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff',
                            '\x01', '\x3a', '\x02', '\x08', '\x00'};
  EXPECT_EQ(encodeAll(Format::kProtoDelimited, {f}), want);
  EXPECT_EQ(compactText(f), "name:\"h\" type:7 metric:<histogram:<sample_count:0 > timestamp_ms:-1 > ");

  // A family with no metrics and a negative type still encodes, and its bytes are fixed exactly.
  pb::MetricFamily negativeType{"n", std::nullopt, static_cast<pb::MetricType>(-2), {}};
  EXPECT_EQ(encodeAll(Format::kProtoDelimited, {negativeType}),
            std::string("\x0e\x0a\x01n\x18\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01", 15));
}

// The length prefix and the message are two writes; text families are one write each.
TEST(Encoder, WritesPerFamily) {
  // In the delimited stream, even-numbered writes are length prefixes and odd-numbered writes are
  // messages. Each prefix must equal appendVarint of the following message's size.
  const auto families = goldenFamilies();
  RecordingWriter delimited;
  Encoder d(delimited, Format::kProtoDelimited);
  RecordingWriter text;
  Encoder t(text, Format::kText);
  for (const auto& f : families) {
    ASSERT_FALSE(d.encode(f).failed());
    ASSERT_FALSE(t.encode(f).failed());
  }
  ASSERT_EQ(delimited.writes.size(), 2 * families.size());
  for (size_t i = 0; i < families.size(); ++i) {
    std::string prefix;
    appendVarint(prefix, delimited.writes[2 * i + 1].size());
    EXPECT_EQ(delimited.writes[2 * i], prefix);
  }
  ASSERT_EQ(text.writes.size(), families.size());
}

// A write that fails part way through stops the family there; earlier writes stay written and
// the writer's own error comes back.
TEST(Encoder, FailedWriteStopsTheReply) {
  // First counts the writes of an unbroken encode. Then, for each ok below that count, it replays
  // the encode with a writer that refuses write number ok.
  const auto families = goldenFamilies();
  for (Format format : kFormats) {
    RecordingWriter all;
    Encoder whole(all, format);
    for (const auto& f : families) ASSERT_FALSE(whole.encode(f).failed());

    for (size_t ok = 0; ok < all.writes.size(); ++ok) {
      RecordingWriter out(ok);
      Encoder encoder(out, format);
      base::Error error;
      size_t encoded = 0;
      for (; encoded < families.size(); ++encoded) {
        if ((error = encoder.encode(families[encoded])).failed()) break;
      }
      // Every replay must fail, because at least one write is refused, and the error must be the
      // writer's own text.
      ASSERT_TRUE(error.failed()) << "format " << static_cast<int>(format) << " ok " << ok;
      EXPECT_EQ(error.text(), "write: broken pipe");
      // The stored writes must be exactly the first ok writes of the full run.
      EXPECT_EQ(out.writes, std::vector<std::string>(all.writes.begin(), all.writes.begin() + ok));
      const size_t writesPerFamily = format == Format::kProtoDelimited ? 2 : 1;
      // Families finished equals ok divided by writes per family, rounded down. For example,
      // delimited with ok = 5 completes two families, writes the third one's prefix and fails on
      // its message.
      EXPECT_EQ(encoded, ok / writesPerFamily);
    }
  }
}

// Each case is compared only from the line after "# TYPE" onward, so HELP and TYPE lines are left
// out and the sample lines must match exactly.
TEST(TextFormat, SampleLines) {
  const auto f = family("g", "h", pb::MetricType::GAUGE, {gauge({}, 1)});
  pb::MetricFamily stamped = f;
  // A negative millisecond timestamp follows the value as is.
  stamped.metric[0].timestamp_ms = -1234;
  pb::Metric summary;
  summary.label = {label("a", "1")};
  summary.summary = pb::Summary{std::nullopt, std::nullopt, {{0.5, std::nullopt}}};
  pb::Metric histogram;
  histogram.histogram = pb::Histogram{3, std::nullopt, {{3, std::numeric_limits<double>::max(), std::nullopt}}};
  const struct {
    pb::MetricFamily family;
    const char* lines;
  } cases[] = {
      {f, "g 1\n"},
      {stamped, "g 1 -1234\n"},
      // Escapes both within a whole eight-byte word and in the bytes after the last one.
      {family("g", "h", pb::MetricType::GAUGE, {gauge({label("a", "x\"y\\z\n12345678\\\"\n\r\t")}, 1)}),
       "g{a=\"x\\\"y\\\\z\\n12345678\\\\\\\"\\n\r\t\"} 1\n"},
      // Absent numbers count as zero; the series labels come first, the extra label last.
      {family("s", "h", pb::MetricType::SUMMARY, {summary}),
       "s{a=\"1\",quantile=\"0.5\"} 0\ns_sum{a=\"1\"} 0\ns_count{a=\"1\"} 0\n"},
      // The largest finite bound is not infinite, so the implicit top bucket still follows.
      {family("b", "h", pb::MetricType::HISTOGRAM, {histogram}),
       "b_bucket{le=\"1.7976931348623157e+308\"} 3\nb_bucket{le=\"+Inf\"} 3\nb_sum 0\nb_count 3\n"},
  };
  for (const auto& c : cases) {
    const std::string out = encodeAll(Format::kText, {c.family});
    EXPECT_EQ(out.substr(out.find('\n', out.find("# TYPE")) + 1), c.lines);
  }
}

// Each family must be refused by writeText. The test checks the exact error, what reached the
// writer, and that the reported byte count matches it.
TEST(TextFormat, Refusals) {
  // A valid first series, then `wrong`: the first one's lines are still handed over.
  auto twoSeries = [](pb::MetricType type, pb::Metric wrong) {
    pb::Metric valid;
    valid.label = {label("a", "b")};
    switch (type) {
      case pb::MetricType::COUNTER: valid.counter = pb::Counter{2, std::nullopt}; break;
      case pb::MetricType::GAUGE: valid.gauge = pb::Gauge{2}; break;
      case pb::MetricType::SUMMARY: valid.summary = pb::Summary{1, 2, {}}; break;
      case pb::MetricType::UNTYPED: valid.untyped = pb::Untyped{2}; break;
      case pb::MetricType::HISTOGRAM: valid.histogram = pb::Histogram{1, 2, {}}; break;
    }
    return family("m", "h", type, {valid, std::move(wrong)});
  };
  pb::Metric noValue;
  noValue.label = {label("a", "c")};

  // An empty name and a reset name are both refused. The error quotes the family in compact form,
  // where the reset name has no name field at all.
  pb::MetricFamily noName = family("", "h", pb::MetricType::GAUGE, {gauge({}, 1)});
  pb::MetricFamily absentName = noName;
  absentName.name.reset();

  // An empty family or a missing name is refused before anything is written. An unknown type is
  // refused only after the HELP line. A wrong second series leaves the first series' lines
  // written, e.g. a summary's _sum and _count with no quantiles, or a histogram's +Inf bucket with
  // no explicit buckets.
  const struct {
    pb::MetricFamily family;
    const char* error;
    const char* written;
  } cases[] = {
      {family("x", "h", pb::MetricType::GAUGE, {}), "MetricFamily has no metrics: name:\"x\" help:\"h\" type:GAUGE ", ""},
      {noName, "MetricFamily has no name: name:\"\" help:\"h\" type:GAUGE metric:<gauge:<value:1 > > ", ""},
      {absentName, "MetricFamily has no name: help:\"h\" type:GAUGE metric:<gauge:<value:1 > > ", ""},
      {family("u", "h", static_cast<pb::MetricType>(5), {gauge({}, 1)}), "unknown metric type 5", "# HELP u h\n"},
      {family("u", "h", static_cast<pb::MetricType>(-1), {gauge({}, 1)}), "unknown metric type -1", "# HELP u h\n"},
      {twoSeries(pb::MetricType::COUNTER, gauge({label("a", "c")}, 3)),
       "expected counter in metric m label:<name:\"a\" value:\"c\" > gauge:<value:3 > ",
       "# HELP m h\n# TYPE m counter\nm{a=\"b\"} 2\n"},
      {twoSeries(pb::MetricType::GAUGE, noValue), "expected gauge in metric m label:<name:\"a\" value:\"c\" > ",
       "# HELP m h\n# TYPE m gauge\nm{a=\"b\"} 2\n"},
      {twoSeries(pb::MetricType::SUMMARY, noValue), "expected summary in metric m label:<name:\"a\" value:\"c\" > ",
       "# HELP m h\n# TYPE m summary\nm_sum{a=\"b\"} 2\nm_count{a=\"b\"} 1\n"},
      {twoSeries(pb::MetricType::UNTYPED, noValue), "expected untyped in metric m label:<name:\"a\" value:\"c\" > ",
       "# HELP m h\n# TYPE m untyped\nm{a=\"b\"} 2\n"},
      {twoSeries(pb::MetricType::HISTOGRAM, noValue),
       "expected histogram in metric m label:<name:\"a\" value:\"c\" > ",
       "# HELP m h\n# TYPE m histogram\nm_bucket{a=\"b\",le=\"+Inf\"} 1\nm_sum{a=\"b\"} 2\nm_count{a=\"b\"} 1\n"},
  };
  for (const auto& c : cases) {
    RecordingWriter out;
    Buffer scratch;
    // Five bytes are committed to the scratch buffer first, and the expected output shows that
    // none of them reach the writer.
    std::memcpy(scratch.room(5), "stale", 5);
    scratch.commit(scratch.room(0) + 5);
    const Written w = writeText(out, c.family, scratch);
    ASSERT_TRUE(w.error.failed()) << c.error;
    EXPECT_EQ(w.error.text(), c.error);
    EXPECT_EQ(out.joined(), c.written);
    // Whatever was handed over arrives as one write, or as no write when nothing was.
    EXPECT_EQ(out.writes.size(), *c.written ? 1u : 0u) << c.error;
    // w.bytes counts exactly the bytes the writer accepted.
    EXPECT_EQ(w.bytes, out.joined().size());
  }
}

}  // namespace
}  // namespace exposition
