/*
 * Table tests for how the metrics handler reads Accept and Accept-Encoding values.
 * scrape::parseAccept splits an Accept value into entries with type, subtype, parameters and a
 * float q, and rankAccept reorders them in place. negotiate picks the exposition format of the
 * best-ranked entry that names one, falling back to text. acceptsGzip looks only for a gzip token
 * among the comma-separated codings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "scrape/negotiate.h"

namespace {

using exposition::Format;

constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// The cases show that q=0 still selects a format. The protobuf type needs the proto parameter and
// one of three encodings, matched case-sensitively with spaces around separators trimmed.
// text/plain with version 1.0.0 names no format, so a later delimited entry wins, and OpenMetrics
// and unknown values fall back to text.
TEST(Negotiate, Table) {
  std::string delimited = kDelimited;
  struct Case {
    std::string accept;
    Format want;
  } cases[] = {
      {"", Format::kText},
      {"*/*", Format::kText},
      {"*", Format::kText},
      {delimited + ";q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1", Format::kProtoDelimited},
      {delimited + ";q=0.3,text/plain;version=0.0.4;q=0.7,*/*;q=0.1", Format::kText},
      {delimited + ";q=0", Format::kProtoDelimited},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=other", Format::kText},
      {"application/vnd.google.protobuf;encoding=delimited", Format::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text,"
       "text/plain",
       Format::kProtoCompactText},
      {"text/plain,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text",
       Format::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       Format::kProtoText},
      {"text/plain;version=1.0.0," + delimited + ";q=0.1", Format::kProtoDelimited},
      {"application/openmetrics-text", Format::kText},
      {"application/openmetrics-text; version=1.0.0", Format::kText},
      // A q written with a space after "=" reads 0 and ranks behind positive q values.
      {delimited + ";q= 0.9,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                   "encoding=text;q=0.1",
       Format::kProtoText},
      {" application / vnd.google.protobuf ; proto = io.prometheus.client.MetricFamily ; encoding = text ",
       Format::kProtoText},
      {"Application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text", Format::kText},
      {"text/plain;version=1.0.0", Format::kText},
      {"text/plain;version=", Format::kText},
      // Wildcards never name a format; a concrete entry behind them is still found.
      {"*/*;q=1,application/*;q=1," + delimited + ";q=0.1", Format::kProtoDelimited},
      // Tabs are not trimmed, so the element's type is "\tapplication".
      {"\t" + delimited, Format::kText},
      {"text/plain;q=0.5,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text;"
       "q=0.9;q=0.1",
       Format::kText},  // the last q wins
      {delimited + ";encoding=text", Format::kProtoText},  // the last value of a parameter wins
      // Seven or more entries: still by q among concrete entries, equal q in header order.
      {"a/b;q=0.2,c/d;q=0.2,*/*,e/*,*/f;q=0.9,text/plain;q=0.3," + delimited + ";q=0.4,x/y;q=nan",
       Format::kProtoDelimited},
      {"a/b,c/d,*/*,e/*,*/f,text/plain;q=0.4," + delimited + ";q=0.4", Format::kText},
  };
  for (const auto& c : cases) EXPECT_EQ(scrape::negotiate(c.accept), c.want) << c.accept;
}

TEST(ParseAccept, MediaRangesAndParameters) {
  auto e = scrape::parseAccept("a/b;q=0.5;x=1;x=2;flag; y = v w ;=z, */*, *, c, d/e/f, /, text/plain;q=1e40;q=-1e40, ,x/y");
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0].type, "a");
  EXPECT_EQ(e[0].q, 0.5f);
  // q stays out of params, the bare flag is dropped, the last x wins, y's value is trimmed only at
  // its ends, and "=z" is stored under an empty name.
  EXPECT_EQ(e[0].params, (std::map<std::string, std::string>{{"", "z"}, {"x", "2"}, {"y", "v w"}}));
  EXPECT_EQ(e[1].type + "/" + e[1].subtype, "*/*");
  EXPECT_EQ(e[2].type + "/" + e[2].subtype, "*/*");  // a lone "*"
  EXPECT_EQ(e[3].type + "/" + e[3].subtype, "/");    // empty type and subtype
  // Both q values overflow a float; the later one wins as negative infinity.
  EXPECT_EQ(e[4].q, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(e[5].q, 1.0f);
}

// The whole value must parse: any surrounding space, missing digits, hex or stray text gives 0.
// Out-of-range magnitudes become infinities, and underflow gives 0 while a subnormal like 1e-40
// survives. Infinity spellings read without regard to case, and long decimals round to the nearest
// float.
TEST(ParseAccept, QIsA32BitFloat) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* q;
    float want;
  } cases[] = {
      {"0.7", 0.7f},      {"1", 1},         {"+.5", 0.5f},       {"5.", 5},         {"1E-1", 0.1f},
      {"0", 0},           {" 0.9", 0},      {"0.9 ", 0},         {"", 0},           {"abc", 0},
      {"1e", 0},          {"0x1p0", 0},     {"--1", 0},          {"1e40", inf},     {"-1e40", -inf},
      {"3.4028236e38", inf}, {"1e-50", 0},  {"-1e-50", 0},       {"100000000000000000000000000000000000000000e-1", inf},
      {"0.000000000000000000000000000000000000000000000000001e-10", 0}, {"1e-40", 1e-40f},
      {"Inf", inf},       {"-infinity", -inf}, {"0.1000000000000000055511151231257827", 0.1f},
  };
  for (const auto& c : cases) {
    auto e = scrape::parseAccept(std::string("a/b;q=") + c.q + ";z=1");
    ASSERT_EQ(e.size(), 1u) << c.q;
    EXPECT_EQ(e[0].q, c.want) << c.q;
  }
  // NaN parses as NaN rather than 0, so it is tested with isnan.
  auto nan = scrape::parseAccept("a/b;q=NaN");
  EXPECT_TRUE(std::isnan(nan[0].q));
}

TEST(RankAccept, ShortHeadersInInsertionSortOrder) {
  struct Case {
    const char* accept;
    std::vector<std::string> want;
  } cases[] = {
      {"*/*;q=0.9, a/b;q=0.5, c/*;q=0.5, d/e;q=0.8", {"d/e", "a/b", "c/*", "*/*"}},
      // The rule is no order: a/b passes the first */* by its type, then the later */* passes
      // both by its q.
      {"*/*;q=0.9, a/b;q=0.5, */*;q=0.95", {"*/*", "a/b", "*/*"}},
      {"a/b;q=0, c/d", {"c/d", "a/b"}},
      {"a/b;q=0.5, c/d;q=0.5, e/f;q=0.5", {"a/b", "c/d", "e/f"}},
  };
  for (const auto& c : cases) {
    auto e = scrape::parseAccept(c.accept);
    scrape::rankAccept(e);
    std::vector<std::string> got;
    for (auto& x : e) got.push_back(x.type + "/" + x.subtype);
    EXPECT_EQ(got, c.want) << c.accept;
  }
  auto e = scrape::parseAccept("*/*;q=0.9, a/b;q=0.5, */*;q=0.95");
  scrape::rankAccept(e);
  EXPECT_EQ(e[0].q, 0.95f);
}

TEST(RankAccept, LongHeadersKeepEveryOneSidedPair) {
  // Concrete entries by q and then header order, each ahead of every wildcard entry that it
  // ranks before without being ranked before by it.
  std::string accept;
  for (int i = 0; i < 3000; ++i) {
    if (i) accept += ",";
    if (i % 3 == 0) {
      accept += "*/*";
    } else {  // appended piece by piece: g++ 12 at -O3 wrongly warns on "t" + std::string
      accept += 't';
      accept += std::to_string(i);
      accept += i % 3 == 1 ? "/*" : "/s";
    }
    accept += ";q=0." + std::to_string(i % 10);
  }
  // NaN compares false against every q, so only the wildcard clauses can place this entry.
  accept += ",x/y;q=nan";
  auto e = scrape::parseAccept(accept);
  scrape::rankAccept(e);
  ASSERT_EQ(e.size(), 3001u);
  auto before = [](const scrape::AcceptEntry& a, const scrape::AcceptEntry& b) {
    return a.q > b.q || (a.type != "*" && b.type == "*") || (a.subtype != "*" && b.subtype == "*");
  };
  // Strides 7 and 11 sample pairs rather than check every pair, failing where a later entry goes
  // before an earlier one that does not go before it.
  for (size_t i = 0; i < e.size(); i += 7) {
    for (size_t j = i + 1; j < e.size(); j += 11) {
      EXPECT_FALSE(before(e[j], e[i]) && !before(e[i], e[j])) << i << " " << j;
    }
  }
}

// gzip must be an exact, case-sensitive token, optionally followed directly by parameters whose q
// is ignored. Spaces, tabs, \v and the multibyte whitespace sequences around it are trimmed, but a
// lone \xa0 byte is not, and a space before ";" spoils the match.
TEST(AcceptsGzip, Table) {
  struct Case {
    const char* value;
    bool gzip;
  } cases[] = {
      {"gzip", true},         {"deflate, gzip", true},  {"gzip;q=0", true}, {" \tgzip\t ", true},
      {"GZIP", false},        {"x-gzip", false},        {"*", false},       {"gzip ;q=1", false},
      {"", false},            {"gzipx", false},         {"gzip;q=0.5, br", true}, {"\xc2\xa0gzip\xe3\x80\x80", true},
      {"\xa0gzip", false},    {"gzip\v", true},        {"gzip,", true},     {",,gzip ;", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scrape::acceptsGzip(c.value), c.gzip) << c.value;
}

}  // namespace
