/*
 * Drives the /metrics handler from scrape::makeMetricsHandler directly, with a hand-built GET and
 * a RecordedReply that captures status, header fields and body. The handler adds its own in-flight
 * gauge and per-status scrape counter to the registry it serves, so tests read those back from a
 * later scrape or from registry.gather(). Cases cover format and gzip negotiation from the first
 * Accept and Accept-Encoding fields, the uncompressed 500 reply that lists gathering errors, and
 * how a reply that stops taking bytes or throws mid-body affects the counters.
 */
#include <gtest/gtest.h>

#include "gunzip.h"
#include <zlib.h>

#include <span>
#include <stdexcept>

#include "recorded_reply.h"

#include "http/reply.h"
#include "metrics/gauge.h"
#include "scrape/handler.h"

namespace {

using Recorded = testing_support::RecordedReply;

// Headers keep the given order, which matters because only the first Accept and Accept-Encoding
// fields are read.
http::Request scrapeRequest(std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/metrics";
  r.headers = std::move(headers);
  return r;
}

// The first scrape shows itself in flight and all three status counters at 0, since a scrape is
// counted only after its reply; the second scrape then sees code 200 at 1.
TEST(MetricsHandler, CountsItselfAfterwardsAndSeesItselfInFlight) {
  metrics::Registry registry;
  auto handler = scrape::makeMetricsHandler(registry);
  Recorded first;
  handler(scrapeRequest(), first);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(first.body,
            "# HELP dravo_exporter_scrapes_in_flight Current number of scrapes being served.\n"
            "# TYPE dravo_exporter_scrapes_in_flight gauge\n"
            "dravo_exporter_scrapes_in_flight 1\n"
            "# HELP dravo_exporter_scrapes_total Total number of scrapes by HTTP status code.\n"
            "# TYPE dravo_exporter_scrapes_total counter\n"
            "dravo_exporter_scrapes_total{code=\"200\"} 0\n"
            "dravo_exporter_scrapes_total{code=\"500\"} 0\n"
            "dravo_exporter_scrapes_total{code=\"503\"} 0\n");
  Recorded second;
  handler(scrapeRequest(), second);
  EXPECT_NE(second.body.find("dravo_exporter_scrapes_total{code=\"200\"} 1\n"), std::string::npos);
}

// Yields the same series twice, which gathering refuses.
struct Duplicates : metrics::Collector {
  metrics::Desc d{"dup_metric", "h"};
  void describe(const metrics::DescSink& out) const override { out(d); }
  void collect(const metrics::SampleSink& out) const override {
    out(metrics::gaugeSample(d, 1));
    out(metrics::gaugeSample(d, 2));
  }
};

TEST(MetricsHandler, GatheringErrorGetsThePlainErrorReplyUncompressed) {
  metrics::Registry registry;
  // Registration succeeds because describe yields one desc; the duplicate shows only when collect
  // runs during the scrape.
  ASSERT_FALSE(registry.registerCollector(std::make_shared<Duplicates>()).failed());
  auto handler = scrape::makeMetricsHandler(registry);
  Recorded r;
  handler(scrapeRequest({{"Accept-Encoding", "gzip"}}), r);
  EXPECT_EQ(r.status, 500);
  // gzip is accepted, yet the error reply carries no Content-Encoding field.
  EXPECT_EQ(r.header("Content-Encoding"), "<none>");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  // The first sample, value 1, is accepted; the report names the second, value 2.
  EXPECT_EQ(r.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"dup_metric\" { gauge:<value:2 > } was collected before with the same "
            "name and label values\n");
  // The failed scrape is counted under "500"; the registry still holds the duplicates, so read
  // the counter straight from the gathered families.
  auto g = registry.gather();
  // -1 stays if the series is missing, so the check then fails instead of passing.
  double count500 = -1;
  for (const auto& f : g.families) {
    if (*f.name != "dravo_exporter_scrapes_total") continue;
    for (const auto& m : f.metric) {
      // The scrape counter's only label is code, so label[0] holds the status.
      if (*m.label[0].value == "500") count500 = *m.counter->value;
    }
  }
  EXPECT_EQ(count500, 1.0);
}

using testing_support::gunzip;

std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto i = s.find(from);
  if (i != std::string::npos) s.replace(i, from.size(), to);
  return s;
}

// Prefix of the protobuf Accept value, with the encoding appended per case; the reply's
// Content-Type spells the same type with a space after each semicolon.
constexpr const char* kProto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=";

TEST(MetricsHandler, NegotiatesEachFormat) {
  struct Case {
    std::string accept;
    std::string contentType;
    std::string bodyStart;
  } cases[] = {
      {"", "text/plain; version=0.0.4; charset=utf-8", "# HELP dravo_exporter_scrapes_in_flight "},
      {std::string(kProto) + "delimited", "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited",
       "\x5a\x0a\x20" "dravo_exporter_scrapes_in_flight\x12\x27" "Current number of scrapes being served.\x18\x01"},
      {std::string(kProto) + "text", "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
       "name: \"dravo_exporter_scrapes_in_flight\"\nhelp: "},
      {std::string(kProto) + "compact-text",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text",
       "name:\"dravo_exporter_scrapes_in_flight\" help:"},
  };
  metrics::Registry registry;
  auto handler = scrape::makeMetricsHandler(registry);
  for (const auto& c : cases) {
    Recorded r;
    handler(scrapeRequest({{"Accept", c.accept}}), r);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.contentType) << c.accept;
    EXPECT_EQ(r.header("Content-Encoding"), "<none>");
    EXPECT_EQ(r.fields.size(), 1u) << "no other header field";
    EXPECT_TRUE(r.body.starts_with(c.bodyStart)) << c.accept << "\n" << r.body;
  }
}

// Each case scrapes a fresh registry twice, first with gzip accepted and then without. "gzip;q=0"
// still selects gzip, so q is not consulted in Accept-Encoding. The decompressed first body equals
// the second except for the 200 count, which the first scrape saw as 0 and the second sees as 1.
TEST(MetricsHandler, GzipBodyIsOneStreamOfTheSameExposition) {
  const std::string compact = std::string(kProto) + "compact-text";
  struct Case {
    std::string accept, acceptEncoding, contentType;
    std::string counted, uncounted;  // the first scrape's count of 200s, as the second sees it and as it was
  } cases[] = {
      {"", "br, gzip;q=0", "text/plain; version=0.0.4; charset=utf-8",
       "dravo_exporter_scrapes_total{code=\"200\"} 1\n", "dravo_exporter_scrapes_total{code=\"200\"} 0\n"},
      {compact, "deflate, gzip;q=0",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text",
       "value:\"200\" > counter:<value:1 >", "value:\"200\" > counter:<value:0 >"},
      {compact, "gzip",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text",
       "value:\"200\" > counter:<value:1 >", "value:\"200\" > counter:<value:0 >"},
  };
  for (const auto& c : cases) {
    metrics::Registry registry;
    auto handler = scrape::makeMetricsHandler(registry);
    Recorded zipped, plain;
    handler(scrapeRequest({{"Accept", c.accept}, {"Accept-Encoding", c.acceptEncoding}}), zipped);
    handler(scrapeRequest({{"Accept", c.accept}}), plain);
    EXPECT_EQ(zipped.status, 200) << c.acceptEncoding;
    EXPECT_EQ(zipped.header("Content-Type"), c.contentType) << c.acceptEncoding;
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip") << c.acceptEncoding;
    EXPECT_EQ(zipped.fields.size(), 2u) << c.acceptEncoding;
    ASSERT_TRUE(zipped.body.starts_with(std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10))) << c.acceptEncoding;
    // The plain scrape came second and so sees the first counted.
    ASSERT_NE(plain.body.find(c.counted), std::string::npos) << plain.body;
    // For example, for text the plain body's {code="200"} 1 line is set back to 0 before it is
    // compared with the decompressed body.
    EXPECT_EQ(gunzip(zipped.body), replace(plain.body, c.counted, c.uncounted)) << c.acceptEncoding;
  }
}

// Later "Accept" and "Accept-Encoding" fields are not read, whatever they ask for.
TEST(MetricsHandler, OnlyTheFirstAcceptAndAcceptEncodingLinesCount) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool gzip;
  } cases[] = {
      {{{"Accept-Encoding", "identity"}, {"Accept-Encoding", "gzip"}}, false},
      {{{"Accept-Encoding", "gzip"}, {"Accept-Encoding", "identity"}}, true},
      {{{"Accept", "text/plain"}, {"Accept", std::string(kProto) + "delimited"}}, false},
  };
  metrics::Registry registry;
  auto handler = scrape::makeMetricsHandler(registry);
  for (const auto& c : cases) {
    Recorded r;
    handler(scrapeRequest(c.headers), r);
    // Content-Type is text throughout: in the third case the delimited request sits in the ignored
    // second Accept field.
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8") << c.headers[1].second;
    EXPECT_EQ(r.header("Content-Encoding"), c.gzip ? "gzip" : "<none>") << c.headers[1].second;
    // gunzip's result has a value exactly for the compressed bodies.
    EXPECT_EQ(gunzip(r.body).has_value(), c.gzip) << c.headers[1].second;
    if (!c.gzip) {
      EXPECT_TRUE(r.body.starts_with("# HELP ")) << c.headers[1].second;
    }
  }
}

// Three samples with one label value give two duplicate errors, one per repeat, listed under a
// count line; the quote in the label value appears escaped.
TEST(MetricsHandler, TwoFailedChecksAreListedOneLineEach) {
  struct Thrice : metrics::Collector {
    metrics::Desc d{"dup_metric", "h", {"l"}};
    void describe(const metrics::DescSink& out) const override { out(d); }
    void collect(const metrics::SampleSink& out) const override {
      std::string v = "a\"b";
      for (double x : {1, 2, 3}) out(metrics::gaugeSample(d, x, std::span(&v, 1)));
    }
  };
  metrics::Registry registry;
  ASSERT_FALSE(registry.registerCollector(std::make_shared<Thrice>()).failed());
  auto handler = scrape::makeMetricsHandler(registry);
  Recorded r;
  handler(scrapeRequest(), r);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "An error has occurred while serving metrics:\n\n"
            "2 error(s) occurred:\n"
            "* collected metric \"dup_metric\" { label:<name:\"l\" value:\"a\\\"b\" > gauge:<value:2 > } was collected "
            "before with the same name and label values\n"
            "* collected metric \"dup_metric\" { label:<name:\"l\" value:\"a\\\"b\" > gauge:<value:3 > } was collected "
            "before with the same name and label values\n");
}

// Accepts `room` bytes, then fails every write; optionally throws instead, as a failure inside
// the handler would.
struct Breaking : testing_support::RecordedReply {
  size_t room;
  bool throws;
  Breaking(size_t r, bool t) : room(r), throws(t) {}
  base::Error write(std::string_view bytes) override {
    (void)RecordedReply::write({});
    // A write that does not fit whole is dropped and sets room to 0, so every later non-empty
    // write fails too, while empty writes still succeed.
    if (bytes.size() > room) {
      room = 0;
      if (throws) throw std::runtime_error("failure inside the handler");
      return base::Error("write: connection closed");
    }
    room -= bytes.size();
    body += bytes;
    return {};
  }
};

// Searches for "\n" + line + " " so a series cannot match the tail of a longer name, then parses
// the number after it, or returns -1 when absent; e.g. line "x" found at i in "\nx 3\n" parses
// from i + 3, giving 3.
double seriesValue(const std::string& exposition, const std::string& line) {
  auto i = exposition.find("\n" + line + " ");
  if (i == std::string::npos) return -1;
  return std::stod(exposition.substr(i + line.size() + 2));
}

// Whether the reply stops taking bytes mid-body, compressed or not, or before any byte, the scrape
// is still counted under 200, but a throw out of the handler leaves it uncounted; either way the
// next scrape sees only itself in flight.
TEST(MetricsHandler, AScraperGoneMidBodyCountsAs200AndACutShortScrapeIsNotCounted) {
  struct Case {
    const char* what;
    const char* encoding;
    size_t room;
    bool throws;
    double counted200;
  } cases[] = {
      {"plain, closed mid-body", "", 20000, false, 1},
      {"gzip, closed mid-body", "gzip", 5000, false, 1},
      {"closed before any byte", "", 0, false, 1},
      {"cut short by a failure", "", 20000, true, 0},
  };
  for (const auto& c : cases) {
    metrics::Registry registry;
    // Enough series that the body spans many writes, compressed or not.
    auto big = std::make_shared<metrics::SeriesFamily>(metrics::MetricType::GAUGE, "big", "h",
                                                       std::vector<std::string>{"n"});
    // Multiplying by 7919 keeps the 20000 label values distinct.
    for (int i = 0; i < 20000; ++i) big->getOrCreate({{"n", std::to_string(i * 7919)}}).value()->set(i * 1.37);
    ASSERT_FALSE(registry.registerCollector(big).failed());
    auto handler = scrape::makeMetricsHandler(registry);
    Breaking broken(c.room, c.throws);
    if (c.throws) {
      EXPECT_THROW(handler(scrapeRequest(), broken), std::runtime_error) << c.what;
    } else {
      handler(scrapeRequest({{"Accept-Encoding", c.encoding}}), broken);
    }
    // The status is recorded as 200 even when the body is cut off or the handler throws.
    EXPECT_EQ(broken.status, 200) << c.what;
    // Breaking never keeps more than room bytes.
    EXPECT_LE(broken.body.size(), c.room) << c.what;
    Recorded next;
    handler(scrapeRequest(), next);
    EXPECT_EQ(seriesValue(next.body, "dravo_exporter_scrapes_in_flight"), 1) << c.what;
    EXPECT_EQ(seriesValue(next.body, "dravo_exporter_scrapes_total{code=\"200\"}"), c.counted200) << c.what;
  }
}

}  // namespace
