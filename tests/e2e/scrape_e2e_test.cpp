// "/metrics" as scrapers see it on the real binary: its own two metrics, the four formats, gzip
// and the order of the node series.

#include <gtest/gtest.h>

#include "gunzip.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Process;

// The binary starts in the constructor; ok records whether its port came up instead of asserting,
// because gtest's fatal assertions need a function returning void, and each test checks ok itself.
struct Exporter {
  e2e::TempDir dir;
  int port = e2e::freePort();
  std::optional<Process> proc;

  // Without a script no knife exists, so every cycle fails and no node series appear.
  explicit Exporter(std::optional<std::string_view> knifeScript = std::nullopt) {
    if (knifeScript) dir.knife(*knifeScript);
    e2e::StartOptions opts;
    opts.args = {"-listen-addr", "127.0.0.1:" + std::to_string(port)};
    opts.env["PATH"] = dir.path();
    proc.emplace(Process::start(e2e::binaryPath(), opts));
    ok = e2e::waitForPort(port);
  }
  bool ok = false;

  // A missing reply records a non-fatal failure and yields an empty response, so the caller's
  // checks fail on its fields rather than on an empty optional.
  e2e::HttpResponse scrape(const std::vector<std::string>& headers = {}) const {
    auto r = e2e::get(port, "/metrics", headers);
    EXPECT_TRUE(r);
    return r.value_or(e2e::HttpResponse{});
  }
};

using testing_support::gunzip;

// Each line of a text exposition with the sample value cut off: what stays the same from one
// scrape to the next.
std::vector<std::string> shape(const std::string& exposition) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < exposition.size()) {
    auto e = exposition.find('\n', pos);
    std::string line = exposition.substr(pos, e - pos);
    pos = e == std::string::npos ? exposition.size() : e + 1;
    // Comment lines stay whole; a sample line is cut at its last space, e.g. "x{code=\"200\"} 3"
    // becomes "x{code=\"200\"}", so values may differ between scrapes.
    if (!line.starts_with('#')) line.resize(line.rfind(' '));
    out.push_back(line);
  }
  return out;
}

// Base-128 with the low group first; each byte gives 7 bits and a set high bit means more follow,
// e.g. 0x96 0x01 gives 0x16 + (1 << 7) = 150. pos ends past the last byte read, or at the end of a
// cut-short string.
uint64_t varint(const std::string& s, size_t& pos) {
  uint64_t v = 0;
  for (int shift = 0; pos < s.size(); shift += 7) {
    auto b = static_cast<unsigned char>(s[pos++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

// The family names of a reply in any of the four formats, in the order they came.
std::vector<std::string> familyNames(const std::string& body, const std::string& contentType) {
  std::vector<std::string> out;
  // Each record is a varint length and then a MetricFamily message; its name is read only when it
  // is the first field, tag byte 0x0a (field 1, length-delimited), and anything else becomes a
  // name that fails the comparison.
  if (contentType.ends_with("encoding=delimited")) {
    for (size_t pos = 0; pos < body.size();) {
      size_t len = varint(body, pos);
      std::string record = body.substr(pos, len);
      pos += len;
      size_t p = 1;
      if (record.empty() || record[0] != '\x0a') return {"<bad record>"};
      size_t nameLen = varint(record, p);
      out.push_back(record.substr(p, nameLen));
    }
    return out;
  }
  // Family names follow "# TYPE " in the text exposition, "name: \"" in protobuf text and
  // "name:\"" in compact text; each runs to the next space or quote.
  std::string_view marker = contentType.starts_with("text/plain") ? "# TYPE "
                            : contentType.ends_with("encoding=text") ? "name: \""
                                                                      : "name:\"";
  for (size_t pos = 0; (pos = body.find(marker, pos)) != std::string::npos;) {
    if (pos != 0 && body[pos - 1] != '\n') {  // a label's name field, not a family's
      pos += marker.size();
      continue;
    }
    pos += marker.size();
    out.push_back(body.substr(pos, body.find_first_of(" \"", pos) - pos));
  }
  return out;
}

TEST(ScrapeE2E, TheFirstScrapeSeesItselfInFlightAndIsCountedByTheNext) {
  Exporter ex;
  ASSERT_TRUE(ex.ok);
  // One handler serves the process: each scrape sees those before it counted.
  for (int before = 0; before < 2; ++before) {
    auto r = ex.scrape();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(e2e::samples(r.body, "dravo_exporter_scrapes_total"),
              (std::vector<std::string>{"dravo_exporter_scrapes_total{code=\"200\"} " + std::to_string(before),
                                        "dravo_exporter_scrapes_total{code=\"500\"} 0",
                                        "dravo_exporter_scrapes_total{code=\"503\"} 0"}));
    EXPECT_EQ(e2e::samples(r.body, "dravo_exporter_scrapes_in_flight"),
              (std::vector<std::string>{"dravo_exporter_scrapes_in_flight 1"}));
  }
}

// The real registry's families, whichever format is asked for; how each Accept value is read
// and what each reply's fields are is pinned by the scrape layer's own tests.
TEST(ScrapeE2E, EachFormatCarriesTheSameFamilies) {
  Exporter ex;
  ASSERT_TRUE(ex.ok);
  // The reply's header puts a space after each separator while the request has none, so the header
  // is checked as exact text.
  const std::string proto = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
  const std::string asked = "Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=";
  struct Case {
    std::string accept;
    std::string contentType;
  } cases[] = {
      {"", "text/plain; version=0.0.4; charset=utf-8"},
      {asked + "delimited", proto + "delimited"},
      {asked + "text", proto + "text"},
      {asked + "compact-text", proto + "compact-text"},
  };
  std::vector<std::string> textNames;
  for (const auto& c : cases) {
    auto r = ex.scrape(c.accept.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.accept});
    EXPECT_EQ(r.status, 200) << c.accept;
    ASSERT_EQ(r.header("Content-Type"), c.contentType) << c.accept;
    auto names = familyNames(r.body, c.contentType);
    // The text format comes first and sets the reference: at least four families, in sorted order,
    // and each other format must list the same names in the same order.
    if (textNames.empty()) {
      textNames = names;
      EXPECT_GE(names.size(), 4u) << r.body;
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << r.body;
    }
    EXPECT_EQ(names, textNames) << c.accept;
  }
}

TEST(ScrapeE2E, AGzipReplyIsOneStreamOfTheSameBody) {
  Exporter ex;
  ASSERT_TRUE(ex.ok);
  auto zipped = ex.scrape({"Accept-Encoding: gzip"});
  auto plain = ex.scrape();
  EXPECT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
  auto body = gunzip(zipped.body);
  ASSERT_TRUE(body) << "not one complete gzip stream";
  // Only shapes are compared, because values such as the scrape count change between the two
  // requests.
  EXPECT_EQ(shape(*body), shape(plain.body));
}

TEST(ScrapeE2E, AnyMethodIsServedAlike) {
  Exporter ex;
  ASSERT_TRUE(ex.ok);
  // A POST with a body gets the same reply as a GET, in the text format since no Accept is sent.
  auto r = e2e::exchange(ex.port,
                         "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(e2e::samples(r->body, "dravo_exporter_scrapes_in_flight"),
            (std::vector<std::string>{"dravo_exporter_scrapes_in_flight 1"}));
}

TEST(ScrapeE2E, NodeSeriesComeInByteWiseLabelOrder) {
  Exporter ex(R"(PATH=/usr/bin:/bin; cat <<'EOF'
[{"name":"web","ip":"10.0.0.9","ohai_time":3,"platform":"ubuntu","platform_version":"22.04"},
 {"name":"web","ip":"10.0.0.10","ohai_time":2,"platform":"ubuntu","platform_version":"22.04"},
 {"name":"Web","ip":"10.0.0.1","ohai_time":1,"platform":"ubuntu","platform_version":"22.04"},
 {"name":"db","ip":"10.0.0.2","ohai_time":4,"platform":"debian","platform_version":"12"}]
EOF)");
  ASSERT_TRUE(ex.ok);
  std::vector<std::string> got;
  // The first cycle may not have finished yet, so this retries up to 500 times, waiting up to 20
  // ms on standard error between scrapes.
  for (int i = 0; i < 500 && got.empty(); ++i) {
    got = e2e::samples(ex.scrape().body, "chef_last_successful_run");
    if (got.empty()) ex.proc->stderrUntil("\n", std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(chef_last_successful_run{client="Web",ip="10.0.0.1",platform="ubuntu",platform_version="22.04"} 1)",
                     R"(chef_last_successful_run{client="db",ip="10.0.0.2",platform="debian",platform_version="12"} 4)",
                     R"(chef_last_successful_run{client="web",ip="10.0.0.10",platform="ubuntu",platform_version="22.04"} 2)",
                     R"(chef_last_successful_run{client="web",ip="10.0.0.9",platform="ubuntu",platform_version="22.04"} 3)",
                 }));
}

}  // namespace
