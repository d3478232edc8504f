// Published families are written from what their snapshots keep. Whatever the registry holds,
// the reply must be the one a fresh gathering and rendering of the same samples gives.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "gunzip.h"
#include "recorded_reply.h"

#include "metrics/gauge.h"
#include "metrics/published.h"
#include "metrics/registry.h"
#include "scrape/handler.h"

namespace {

using metrics::Metric;
using metrics::MetricType;

// A family published from raw series, which may fail the checks.
struct RawFamily : metrics::Collector {
  metrics::Desc desc;
  mutable std::mutex mu;
  std::vector<Metric> input;
  std::shared_ptr<const metrics::FamilySnapshot> snapshot;

  RawFamily(std::string name, std::string help) : desc(std::move(name), std::move(help)) { publish({}); }
  void publish(std::vector<Metric> series) {
    auto s = metrics::FamilySnapshot::make(desc, series);
    std::lock_guard lock(mu);
    input = std::move(series);
    snapshot = std::move(s);
  }
  void describe(const metrics::DescSink& out) const override { out(desc); }
  void collect(const metrics::SampleSink&) const override {}
  std::shared_ptr<const metrics::FamilySnapshot> published() const override {
    std::lock_guard lock(mu);
    return snapshot;
  }
};

// The published families of the other registry, yielded sample by sample in their registration
// order, which is the order the published path takes them in.
struct AsSamples : metrics::Collector {
  std::vector<std::shared_ptr<RawFamily>> raw;
  std::vector<std::shared_ptr<metrics::PublishedFamily>> built;
  void describe(const metrics::DescSink& out) const override {
    for (const auto& r : raw) out(r->desc);
    for (const auto& b : built) b->describe(out);
  }
  void collect(const metrics::SampleSink& out) const override {
    for (const auto& r : raw) {
      std::lock_guard lock(r->mu);
      for (const auto& m : r->input) out(metrics::Sample{&r->desc, m});
    }
    for (const auto& b : built) b->collect(out);
  }
};

std::string pick(std::mt19937& rng, std::initializer_list<const char*> from) {
  return *(from.begin() + std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng));
}

double value(std::mt19937& rng) {
  switch (std::uniform_int_distribution(0, 7)(rng)) {
    case 0: return 1;
    case 1: return -0.0;
    case 2: return std::numeric_limits<double>::quiet_NaN();
    case 3: return -std::numeric_limits<double>::infinity();
    case 4: return 1e6;
    default: return std::uniform_real_distribution(-1e10, 1e10)(rng);
  }
}

bool chance(std::mt19937& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// Mostly good series; now and then one that a check refuses (a bad label name, a repeated one,
// bad UTF-8, a quantile label on a summary, a value of no kind or of another kind, a duplicate).
std::vector<Metric> rawSeries(std::mt19937& rng, bool summary, bool mayFail) {
  std::vector<Metric> out;
  int n = std::uniform_int_distribution(0, 12)(rng);
  for (int i = 0; i < n; ++i) {
    Metric m;
    m.label.push_back({"b", pick(rng, {"1", "2", "10", "", "a\"b", "x\\y\nz", "\xc3\xa9"})});
    if (chance(rng, 0.7)) m.label.push_back({"a", pick(rng, {"p", "q", "P"})});
    if (mayFail && chance(rng, 0.08)) m.label.push_back({pick(rng, {"__x", "1x", "b", "quantile"}), "v"});
    if (mayFail && chance(rng, 0.05)) m.label.back().value = "\xff";
    if (summary) {
      metrics::pb::Summary s{std::uniform_int_distribution<uint64_t>(0, 2000000)(rng), value(rng), {}};
      for (double q : {0.5, 0.9, 0.99}) s.quantile.push_back({q, value(rng)});
      m.summary = s;
    } else {
      m.gauge = metrics::pb::Gauge{value(rng)};
    }
    if (mayFail && chance(rng, 0.04)) m.summary.reset(), m.gauge.reset();
    if (mayFail && chance(rng, 0.04) && !summary) m.gauge.reset(), m.counter = metrics::pb::Counter{1, std::nullopt};
    out.push_back(std::move(m));
  }
  return out;
}

// Label values that order and escape in every way: empty, quoted, multi-byte, sharing long
// prefixes (one with a zero byte past the shared part).
void fill(std::mt19937& rng, metrics::PublishedFamily& family) {
  auto set = family.emptySet();
  const size_t width = family.desc().variableLabels.size();
  int n = std::uniform_int_distribution(0, 30)(rng);
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> row;
    row.push_back(chance(rng, 0.1) ? std::string("prefix-l\0", 9)
                                   : pick(rng, {"web", "Web", "db", "q\"uote", "back\\slash", "new\nline", "\xe2\x82\xac",
                                                "", "prefix-l", "prefix-long-a", "prefix-long-b"}));
    row.push_back("10.0.0." + std::to_string(std::uniform_int_distribution(1, 12)(rng)));
    row.push_back(pick(rng, {"a", "", "\xc3\xa9"}));
    row.resize(width);
    std::vector<std::string_view> values(row.begin(), row.end());
    ASSERT_FALSE(set.set(values, value(rng)).failed());
  }
  family.publish(std::move(set));
}

struct Reply {
  int status;
  std::string type, encoding, body;
  bool operator==(const Reply&) const = default;
};

Reply scrape(const http::Handler& handler, const http::Request& req) {
  testing_support::RecordedReply r;
  handler(req, r);
  Reply out{r.status, r.header("Content-Type"), r.header("Content-Encoding"), r.body};
  if (out.encoding == "gzip") {
    EXPECT_TRUE(r.body.starts_with(std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10)));
    auto plain = testing_support::gunzip(r.body);
    EXPECT_TRUE(plain) << "one complete gzip stream";
    out.body = plain.value_or("<not one gzip stream>");
  }
  return out;
}

TEST(PublishedFamilies, RepliesEqualAFreshGatheringAndRenderingWhateverChanges) {
  std::mt19937 rng(20261216);
  auto raw = std::make_shared<RawFamily>("raw_gauge", "raw \"help\"\nwith a line feed");
  auto rawSummary = std::make_shared<RawFamily>("raw_summary", "quantiles");
  auto nodes = std::make_shared<metrics::PublishedFamily>(MetricType::GAUGE, "nodes", "per node",
                                                          std::vector<std::string>{"client", "ip"});
  auto counts = std::make_shared<metrics::PublishedFamily>(MetricType::COUNTER, "counts_total", "counted",
                                                           std::vector<std::string>{"client", "ip"});
  // Declared out of label-name order; and a family without labels, which holds one series at most.
  auto zoned = std::make_shared<metrics::PublishedFamily>(MetricType::GAUGE, "zoned", "per zone",
                                                          std::vector<std::string>{"zone", "client", "ip"});
  auto bare = std::make_shared<metrics::PublishedFamily>(MetricType::COUNTER, "bare_total", "no labels",
                                                         std::vector<std::string>{});
  auto live = std::make_shared<metrics::Gauge>("live_gauge", "changes every scrape");
  auto liveFamily = std::make_shared<metrics::SeriesFamily>(MetricType::GAUGE, "live_family", "h",
                                                            std::vector<std::string>{"k"});

  metrics::Registry kept, fresh;
  for (std::shared_ptr<metrics::Collector> c :
       std::initializer_list<std::shared_ptr<metrics::Collector>>{raw, rawSummary, nodes, counts, zoned, bare, live,
                                                                  liveFamily}) {
    ASSERT_FALSE(kept.registerCollector(c).failed());
  }
  auto reference = std::make_shared<AsSamples>();
  reference->raw = {raw, rawSummary};
  reference->built = {nodes, counts, zoned, bare};
  ASSERT_FALSE(fresh.registerCollector(reference).failed());
  ASSERT_FALSE(fresh.registerCollector(live).failed());
  ASSERT_FALSE(fresh.registerCollector(liveFamily).failed());
  auto viaSnapshots = scrape::makeMetricsHandler(kept);
  auto viaSamples = scrape::makeMetricsHandler(fresh);

  const std::string proto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=";
  std::vector<http::Request> requests;
  for (const std::string& accept : {std::string(), proto + "delimited", proto + "text", proto + "compact-text"}) {
    for (const char* encoding : {"", "gzip"}) {
      http::Request r;
      r.headers = {{"Accept", accept}, {"Accept-Encoding", encoding}};
      requests.push_back(r);
    }
  }

  int failed = 0, served = 0;
  for (int round = 0; round < 150; ++round) {
    live->set(value(rng));
    if (chance(rng, 0.5)) liveFamily->getOrCreate({{"k", pick(rng, {"x", "y", "z"})}}).value()->set(value(rng));
    if (chance(rng, 0.05)) liveFamily->reset();
    if (chance(rng, 0.3)) fill(rng, *nodes);
    if (chance(rng, 0.2)) fill(rng, *counts);
    if (chance(rng, 0.2)) fill(rng, *zoned);
    if (chance(rng, 0.2)) fill(rng, *bare);
    if (chance(rng, 0.05)) nodes->reset();
    // Failing checks now and then, in one family or in both.
    if (chance(rng, 0.3)) raw->publish(rawSeries(rng, false, chance(rng, 0.3)));
    if (chance(rng, 0.2)) rawSummary->publish(rawSeries(rng, true, chance(rng, 0.2)));
    for (const auto& req : requests) {
      Reply a = scrape(viaSnapshots, req), b = scrape(viaSamples, req);
      ASSERT_EQ(a, b) << "round " << round << " accept " << req.headers[0].second << " " << req.headers[1].second
                      << "\n--- kept ---\n" << a.body << "\n--- fresh ---\n" << b.body;
      (a.status == 500 ? failed : served)++;
    }
  }
  // Both kinds of reply came up often enough for the comparison to mean something.
  EXPECT_GT(failed, 50);
  EXPECT_GT(served, 300);
}

}  // namespace
