// Checks the delimited encoding against an independent decoder: protoc reads each family back
// with a schema written here, and its text must say what our protobuf text form says.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "exposition/encoder.h"
#include "families.h"

namespace exposition {
namespace {

// protoc decodes each record as MetricFamily from this schema. It uses these field numbers to name
// the encoder's fields, so a mismatch shows up as wrong paths.
constexpr const char* kSchema = R"(syntax = "proto2";
package io.prometheus.client;
import "google/protobuf/timestamp.proto";

message LabelPair { optional string name = 1; optional string value = 2; }
enum MetricType { COUNTER = 0; GAUGE = 1; SUMMARY = 2; UNTYPED = 3; HISTOGRAM = 4; }
message Gauge { optional double value = 1; }
message Counter { optional double value = 1; optional Exemplar exemplar = 2; }
message Quantile { optional double quantile = 1; optional double value = 2; }
message Summary {
  optional uint64 sample_count = 1;
  optional double sample_sum = 2;
  repeated Quantile quantile = 3;
}
message Untyped { optional double value = 1; }
message Histogram {
  optional uint64 sample_count = 1;
  optional double sample_sum = 2;
  repeated Bucket bucket = 3;
}
message Bucket {
  optional uint64 cumulative_count = 1;
  optional double upper_bound = 2;
  optional Exemplar exemplar = 3;
}
message Exemplar {
  repeated LabelPair label = 1;
  optional double value = 2;
  optional google.protobuf.Timestamp timestamp = 3;
}
message Metric {
  repeated LabelPair label = 1;
  optional Gauge gauge = 2;
  optional Counter counter = 3;
  optional Summary summary = 4;
  optional Untyped untyped = 5;
  optional Histogram histogram = 7;
  optional int64 timestamp_ms = 6;
}
message MetricFamily {
  optional string name = 1;
  optional string help = 2;
  optional MetricType type = 3;
  repeated Metric metric = 4;
}
)";

// The one well-known type the schema imports, written beside it so that protoc alone is enough.
constexpr const char* kTimestampSchema = R"(syntax = "proto3";
package google.protobuf;
message Timestamp { int64 seconds = 1; int32 nanos = 2; }
)";

// One leaf of a message: "metric[1].label[0].name" and its value, strings unescaped to bytes.
struct Leaf {
  std::string path;
  std::string value;
  // Quoted values are compared byte for byte, never as numbers.
  bool isString = false;
};

// Turns a quoted text-form string back into bytes. It handles \n, \t and \r, \x with up to two hex
// digits, and up to three octal digits; any other escaped character is taken as is, e.g. \011
// gives byte 9. A trailing lone backslash is kept.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'x': {
        unsigned v = 0;
        auto r = std::from_chars(s.data() + i + 1, s.data() + std::min(s.size(), i + 3), v, 16);
        i = static_cast<size_t>(r.ptr - s.data()) - 1;
        out += static_cast<char>(v);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          unsigned v = 0;
          size_t n = 0;
          // Reads up to three octal digits starting at c, then leaves i on the last one so that
          // the loop's ++i moves past it.
          for (; n < 3 && i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '7'; ++n) v = v * 8 + (s[i + n] - '0');
          i += n - 1;
          out += static_cast<char>(v);
        } else {
          out += c;  // \" \' \\ and the like
        }
    }
  }
  return out;
}

// Reads either layout of the text format: "<" ">" or "{" "}", with or without line breaks.
std::vector<Leaf> leaves(std::string_view text) {
  // Flattens the text into leaves with indexed paths and sorts them by path, so the same fields in
  // another order or layout compare equal.
  std::vector<Leaf> out;
  // Each stack entry holds a nested message's path prefix and how often each field name has
  // appeared in it, so repeated fields get indices 0, 1, 2 in the order they appear.
  std::vector<std::pair<std::string, std::map<std::string, int>>> stack{{"", {}}};
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  for (skipSpace(); i < text.size(); skipSpace()) {
    // A closing bracket ends the innermost message, and its name counts go with it.
    if (text[i] == '>' || text[i] == '}') {
      stack.pop_back();
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
    const std::string name(text.substr(start, i - start));
    EXPECT_FALSE(name.empty()) << "unexpected text at " << text.substr(start, 20);
    // On text that is not a field name, the failure is recorded and the leaves read so far are
    // returned unsorted.
    if (name.empty()) return out;
    auto& [prefix, counts] = stack.back();
    const std::string path = prefix + name + "[" + std::to_string(counts[name]++) + "]";
    skipSpace();
    // The colon is optional because one layout writes "metric:<" and the other "metric {".
    if (i < text.size() && text[i] == ':') ++i;
    skipSpace();
    if (text[i] == '<' || text[i] == '{') {
      ++i;
      stack.push_back({path + ".", {}});
    } else if (text[i] == '"') {
      start = ++i;
      while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      out.push_back({path, unescape(text.substr(start, i - start)), true});
      ++i;
    } else {
      // Any other scalar runs up to the next whitespace and is kept as written, e.g. 1e+06 or
      // GAUGE.
      start = i;
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      out.push_back({path, std::string(text.substr(start, i - start))});
    }
  }
  // The indices make every path unique, so the sorted order is fixed.
  std::sort(out.begin(), out.end(), [](const Leaf& a, const Leaf& b) { return a.path < b.path; });
  return out;
}

// Scalars are compared as numbers when both read as one, so each side may choose its own digits.
bool sameValue(const Leaf& a, const Leaf& b) {
  // A quoted value matches only another quoted value with the same bytes.
  if (a.isString || b.isString) return a.isString == b.isString && a.value == b.value;
  double x = 0, y = 0;
  const auto rx = std::from_chars(a.value.data(), a.value.data() + a.value.size(), x);
  const auto ry = std::from_chars(b.value.data(), b.value.data() + b.value.size(), y);
  // Both sides must parse in full as doubles; otherwise, as with enum names, the texts are
  // compared as written.
  const bool numbers = rx.ec == std::errc() && ry.ec == std::errc() && rx.ptr == a.value.data() + a.value.size() &&
                       ry.ptr == b.value.data() + b.value.size();
  if (!numbers) return a.value == b.value;
  // Any NaN matches any NaN, and zeros must agree in sign, so -0 against 0 is a difference.
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  return x == y && std::signbit(x) == std::signbit(y);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProtocDecode, DelimitedOutputReadsBackAsOurText) {
  // A directory per process keeps parallel runs apart. Its google/protobuf subdirectory lets the
  // schema's import resolve to kTimestampSchema.
  const std::string dir = ::testing::TempDir() + "/protoc_decode_" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/google/protobuf'").c_str()), 0);
  std::ofstream(dir + "/metrics.proto") << kSchema;
  std::ofstream(dir + "/google/protobuf/timestamp.proto") << kTimestampSchema;

  const auto families = testing::goldenFamilies();
  base::StringWriter delimited;
  Encoder encoder(delimited, Format::kProtoDelimited);
  for (const auto& f : families) ASSERT_FALSE(encoder.encode(f).failed());

  // Split the stream by its varint length prefixes, one record per family.
  std::string_view rest = delimited.str();
  for (size_t n = 0; n < families.size(); ++n) {
    SCOPED_TRACE("family " + *families[n].name);
    uint64_t length = 0;
    int shift = 0;
    // Reads a base-128 varint: the low seven bits of each byte, lowest group first, stopping at a
    // byte below 0x80. For example, 0x96 0x01 gives 0x16 + (1 << 7) = 150.
    while (!rest.empty()) {
      const auto byte = static_cast<unsigned char>(rest.front());
      rest.remove_prefix(1);
      length |= uint64_t{byte & 0x7Fu} << shift;
      shift += 7;
      if (byte < 0x80) break;
    }
    // A prefix longer than the remaining bytes means the stream is cut short or out of step, so
    // the test stops.
    ASSERT_LE(length, rest.size());
    const std::string bin = dir + "/family" + std::to_string(n) + ".bin";
    std::ofstream(bin, std::ios::binary) << rest.substr(0, length);
    rest.remove_prefix(length);

    const std::string decoded = dir + "/family" + std::to_string(n) + ".txt";
    // Runs protoc from the temp directory, with that directory as the include path. One record
    // goes in on standard input and the decoded text goes to a file.
    const std::string command = std::string("'") + DRAVO_PROTOC + "' -I'" + dir +
                                "' --decode=io.prometheus.client.MetricFamily metrics.proto < '" + bin + "' > '" +
                                decoded + "'";
    ASSERT_EQ(std::system(("cd '" + dir + "' && " + command).c_str()), 0) << command;

    std::string ours;
    // The expected leaves come from appendProtoText over the same family. Equal counts and equal
    // sorted paths mean protoc found exactly the fields our text shows.
    appendProtoText(ours, families[n]);
    const auto want = leaves(ours);
    const auto got = leaves(readFile(decoded));
    ASSERT_EQ(got.size(), want.size()) << readFile(decoded);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].path, want[i].path);
      EXPECT_TRUE(sameValue(got[i], want[i])) << want[i].path << ": protoc " << got[i].value << ", ours " << want[i].value;
    }
  }
  // Every byte of the stream must belong to some record.
  EXPECT_TRUE(rest.empty());
  // The directory is removed only when no assertion has already ended the test.
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace exposition
