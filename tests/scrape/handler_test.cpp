#include <gtest/gtest.h>

#include "recorded_reply.h"

#include "http/reply.h"
#include "metrics/gauge.h"
#include "scrape/handler.h"

namespace {

using Recorded = testing_support::RecordedReply;

http::Request scrapeRequest(std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/metrics";
  r.headers = std::move(headers);
  return r;
}

TEST(MetricsHandler, CountsItselfAfterwardsAndSeesItselfInFlight) {
  metrics::Registry registry;
  auto handler = scrape::makeMetricsHandler(registry);
  Recorded first;
  handler(scrapeRequest(), first);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(first.body.find("dravo_exporter_scrapes_total{code=\"200\"} 0\n"
                            "dravo_exporter_scrapes_total{code=\"500\"} 0\n"
                            "dravo_exporter_scrapes_total{code=\"503\"} 0\n"),
            std::string::npos)
      << first.body;
  EXPECT_NE(first.body.find("dravo_exporter_scrapes_in_flight 1\n"), std::string::npos);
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
  ASSERT_FALSE(registry.registerCollector(std::make_shared<Duplicates>()));
  auto handler = scrape::makeMetricsHandler(registry);
  Recorded r;
  handler(scrapeRequest({{"Accept-Encoding", "gzip"}}), r);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Encoding"), "<none>");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"dup_metric\" { gauge:<value:2 > } was collected before with the same "
            "name and label values\n");
  // The failed scrape is counted under "500"; the registry still holds the duplicates, so read
  // the counter straight from the gathered families.
  auto g = registry.gather();
  double count500 = -1;
  for (const auto& f : g.families) {
    if (*f.name != "dravo_exporter_scrapes_total") continue;
    for (const auto& m : f.metric) {
      if (*m.label[0].value == "500") count500 = *m.counter->value;
    }
  }
  EXPECT_EQ(count500, 1.0);
}

TEST(MetricsHandler, NegotiatedFormatAndGzip) {
  metrics::Registry registry;
  auto handler = scrape::makeMetricsHandler(registry);
  Recorded r;
  handler(scrapeRequest({{"Accept", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                                    "encoding=compact-text"},
                         {"Accept-Encoding", "gzip"}}),
          r);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text");
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_TRUE(r.body.starts_with(std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10)));
}

}  // namespace
