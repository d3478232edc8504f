#include <gtest/gtest.h>

#include "scrape/negotiate.h"

namespace {

using exposition::Format;

constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

TEST(Negotiate, Table) {
  std::string delimited = kDelimited;
  struct Case {
    std::string accept;
    Format want;
  } cases[] = {
      {"", Format::Text},
      {"*/*", Format::Text},
      {"*", Format::Text},
      {delimited + ";q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1", Format::ProtoDelimited},
      {delimited + ";q=0.3,text/plain;version=0.0.4;q=0.7,*/*;q=0.1", Format::Text},
      {delimited + ";q=0", Format::ProtoDelimited},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=other", Format::Text},
      {"application/vnd.google.protobuf;encoding=delimited", Format::Text},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text,"
       "text/plain",
       Format::ProtoCompactText},
      {"text/plain,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text",
       Format::Text},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       Format::ProtoText},
      {"text/plain;version=1.0.0," + delimited + ";q=0.1", Format::ProtoDelimited},
      {"application/openmetrics-text", Format::Text},
      // A q written with a space after "=" reads 0 and ranks behind positive q values.
      {delimited + ";q= 0.9,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                   "encoding=text;q=0.1",
       Format::ProtoText},
      {" application / vnd.google.protobuf ; proto = io.prometheus.client.MetricFamily ; encoding = text ",
       Format::ProtoText},
      {"Application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text", Format::Text},
  };
  for (const auto& c : cases) EXPECT_EQ(scrape::negotiate(c.accept), c.want) << c.accept;
}

TEST(ParseAccept, MediaRangesParametersAndQ) {
  auto e = scrape::parseAccept("a/b;q=0.5;x=1;x=2;flag, */*, c, d/e/f, /, text/plain;q=1e40;q=-1e40,x/y;q=abc");
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].type, "a");
  EXPECT_EQ(e[0].q, 0.5f);
  EXPECT_EQ(e[0].params.at("x"), "2");
  EXPECT_EQ(e[0].params.count("flag"), 0u);
  EXPECT_EQ(e[1].type, "*");
  EXPECT_EQ(e[2].type, "");  // "/" gives empty type and subtype
  EXPECT_EQ(e[3].q, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(e[4].q, 0.0f);
}

TEST(RankAccept, InsertionOrderForShortHeaders) {
  auto e = scrape::parseAccept("*/*;q=0.9, a/b;q=0.5, c/*;q=0.5, d/e;q=0.8");
  scrape::rankAccept(e);
  std::vector<std::string> got;
  for (auto& x : e) got.push_back(x.type + "/" + x.subtype);
  EXPECT_EQ(got, (std::vector<std::string>{"d/e", "a/b", "c/*", "*/*"}));
}

TEST(AcceptsGzip, Table) {
  struct Case {
    const char* value;
    bool gzip;
  } cases[] = {
      {"gzip", true},         {"deflate, gzip", true},  {"gzip;q=0", true}, {" \tgzip\t ", true},
      {"GZIP", false},        {"x-gzip", false},        {"*", false},       {"gzip ;q=1", false},
      {"", false},            {"gzipx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scrape::acceptsGzip(c.value), c.gzip) << c.value;
}

}  // namespace
