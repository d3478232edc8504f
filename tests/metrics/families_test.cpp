/*
 * Tests label-keyed metric families and gauges. A PublishedFamily is filled through a set from
 * emptySet(), published, and read back through a Registry gathering or a snapshot view. A
 * SeriesFamily makes one series per distinct label set on demand and reports them through
 * collect(). The tests pin label validation, byte-exact keys, the order of labels and series in
 * output, reset, concurrent creation and the exact round trip of gauge values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <thread>

#include "metrics/gauge.h"
#include "metrics/published.h"
#include "metrics/registry.h"

namespace {

using metrics::Labels;
using metrics::MetricType;
using metrics::SeriesFamily;

// Four declared label names, the ones node() below fills.
SeriesFamily nodeFamily() {
  return SeriesFamily(MetricType::GAUGE, "chef_last_successful_run", "help",
                      {"client", "ip", "platform", "platform_version"});
}

// Defaults fill every label but the client, so two cases differ only where they mean to.
Labels node(std::string client, std::string ip = "10.0.0.1", std::string platform = "ubuntu",
            std::string version = "22.04") {
  return {{"client", client}, {"ip", ip}, {"platform", platform}, {"platform_version", version}};
}

// Drains a collector's sink callback into a vector, moving each sample out.
std::vector<metrics::Sample> collect(const metrics::Collector& c) {
  std::vector<metrics::Sample> out;
  c.collect([&](metrics::Sample&& s) { out.push_back(std::move(s)); });
  return out;
}

// A published set, held flat, reads back as the messages a gathering would make of the same
// series: label pairs in label-name order, series in value order, the value set last for equal
// labels; values sharing long starts, empty ones and a zero byte included.
TEST(PublishedFamily, ReadsBackAsTheSameSeriesMadeOneByOne) {
  // A fixed seed gives the same random rows on every run.
  std::mt19937 rng(7);
  // Values share long starts, differ only in a last byte ("org" and "orh"), include a zero byte
  // kept by the length-11 string and a two-byte UTF-8 character, so ordering must compare whole
  // values byte by byte.
  const std::vector<std::string> pool = {"", "a", "node-1.dc1.example.org", "node-1.dc1.example.orh",
                                         "node-1.dc1", std::string("node-1.dc1\0", 11), "\xc3\xa9", "Z"};
  // Three names given out of sorted order, one name, and none, where every row has the same empty
  // key.
  for (const auto& declared : std::vector<std::vector<std::string>>{{"zone", "client", "ip"}, {"k"}, {}}) {
    auto family = std::make_shared<metrics::PublishedFamily>(MetricType::COUNTER, "fam_total", "h", declared);
    auto set = family->emptySet();
    std::map<std::vector<std::string>, double> expected;  // values in label-name order
    // byName[k] is the declared position of the k-th name in sorted order; for {zone, client, ip}
    // it is {1, 2, 0}.
    std::vector<size_t> byName(declared.size());
    for (size_t i = 0; i < byName.size(); ++i) byName[i] = i;
    std::sort(byName.begin(), byName.end(), [&](size_t a, size_t b) { return declared[a] < declared[b]; });
    // 300 rows drawn from 8 values repeat keys, and expected keeps the last value set for a key,
    // which the gathering must show.
    for (int i = 0; i < 300; ++i) {
      std::vector<std::string_view> row;
      for (size_t j = 0; j < declared.size(); ++j) row.push_back(pool[rng() % pool.size()]);
      ASSERT_FALSE(set.set(row, i).failed());
      std::vector<std::string> key;
      for (size_t j : byName) key.emplace_back(row[j]);
      expected[key] = i;
    }
    family->publish(std::move(set));

    metrics::Registry registry;
    ASSERT_FALSE(registry.registerCollector(family).failed());
    metrics::MetricFamily want;
    want.name = "fam_total";
    want.help = "h";
    want.type = MetricType::COUNTER;
    for (const auto& [key, value] : expected) {  // std::map: the same order, rows of one width
      metrics::Metric& m = want.metric.emplace_back();
      for (size_t j = 0; j < key.size(); ++j) m.label.push_back({declared[byName[j]], key[j]});
      m.counter = metrics::pb::Counter{value, std::nullopt};
    }
    auto g = registry.gather();
    ASSERT_FALSE(g.error.failed()) << g.error.text();
    ASSERT_EQ(g.families.size(), 1u);
    const auto& got = g.families[0];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.help, want.help);
    EXPECT_EQ(got.type, want.type);
    ASSERT_EQ(got.metric.size(), want.metric.size()) << declared.size() << " labels";
    for (size_t i = 0; i < want.metric.size(); ++i) {
      ASSERT_EQ(got.metric[i].label.size(), want.metric[i].label.size());
      for (size_t j = 0; j < want.metric[i].label.size(); ++j) {
        EXPECT_EQ(got.metric[i].label[j].name, want.metric[i].label[j].name);
        EXPECT_EQ(got.metric[i].label[j].value, want.metric[i].label[j].value) << "series " << i;
      }
      EXPECT_EQ(got.metric[i].counter->value, want.metric[i].counter->value) << "series " << i;
      // A counter series carries neither a gauge value nor a timestamp.
      EXPECT_FALSE(got.metric[i].gauge || got.metric[i].timestamp_ms);
    }
  }
}

// A visitor that returns false ends the walk there, over series held flat as over messages,
// and a copy it keeps stays as it was while the walk goes on.
TEST(FamilyView, StopsWhereTheVisitorSays) {
  auto family = std::make_shared<metrics::PublishedFamily>(MetricType::GAUGE, "g", "h", std::vector<std::string>{"k"});
  auto set = family->emptySet();
  for (std::string_view v : {"a", "b", "c"}) ASSERT_FALSE(set.set(std::vector<std::string_view>{v}, 1).failed());
  family->publish(std::move(set));
  const auto flat = family->published();
  // The same series rebuilt as messages, so the walk is checked over both forms a snapshot can
  // hold.
  const auto asMessages = metrics::FamilySnapshot::make(flat->desc(), flat->copyFamily().metric);
  for (const auto& snapshot : {flat, asMessages}) {
    std::vector<metrics::Metric> seen;
    // The visitor returns true after the first series and false after the second, so a walk that
    // went on would record "c" as a third.
    snapshot->view().forEachSeries([&](const metrics::Metric& m) {
      seen.push_back(m);
      return seen.size() < 2;
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].label[0].value, "a");
    EXPECT_EQ(seen[1].label[0].value, "b");
  }
}

// Each case asks for two label sets and checks whether the same series pointer comes back.
TEST(SeriesFamily, OneSeriesPerDistinctLabelSetByteForByte) {
  auto f = nodeFamily();
  struct Case {
    Labels a, b;
    bool same;
  } cases[] = {
      {node("web"), node("web"), true},
      {node("web"), node("Web"), false},      // letter case counts
      {node("web"), node("web "), false},     // surrounding white space counts
      {node(""), node("", "", "", ""), false},
      {node("", "", "", ""), node("", "", "", ""), true},  // empty values are fine
      {node("a", "b"), node("ab", ""), false},  // values never run together in the key
  };
  for (const auto& c : cases) {
    auto x = f.getOrCreate(c.a);
    auto y = f.getOrCreate(c.b);
    ASSERT_TRUE(x.ok() && y.ok());
    EXPECT_EQ(x.value() == y.value(), c.same) << c.a.at("client") << " vs " << c.b.at("client");
  }
}

TEST(SeriesFamily, RefusesLabelSetsThatDoNotFit) {
  auto f = nodeFamily();
  Labels missing = node("web");
  missing.erase("ip");
  Labels extra = node("web");
  extra["zone"] = "eu";
  Labels renamed = missing;
  renamed["IP"] = "10.0.0.1";
  Labels badUtf8 = node("web\xff");
  // Each fault is refused, and none creates a series on the way.
  for (const auto& l : {missing, extra, renamed, badUtf8}) EXPECT_FALSE(f.getOrCreate(l).ok());
  EXPECT_EQ(f.size(), 0u);
}

TEST(SeriesFamily, NewSeriesStartAtZeroAndResetRemovesAll) {
  auto f = nodeFamily();
  f.getOrCreate(node("a")).value()->set(5);
  f.getOrCreate(node("b")).value()->set(-1.5);
  EXPECT_EQ(f.size(), 2u);
  f.reset();
  EXPECT_EQ(f.size(), 0u);
  EXPECT_TRUE(collect(f).empty());
  // A series made again after reset starts at zero, not at its old value 5.
  EXPECT_EQ(f.getOrCreate(node("a")).value()->value(), 0.0);
}

TEST(SeriesFamily, SamplesCarryLabelsInNameOrderAndTheValue) {
  SeriesFamily f(MetricType::GAUGE, "g", "h", {"zeta", "alpha", "mid"});
  f.getOrCreate({{"zeta", "z"}, {"alpha", "a"}, {"mid", "m"}}).value()->set(2.5);
  auto samples = collect(f);
  ASSERT_EQ(samples.size(), 1u);
  const auto& labels = samples[0].metric.label;
  ASSERT_EQ(labels.size(), 3u);
  // Declared as zeta, alpha, mid, the labels come out sorted by name.
  EXPECT_EQ(*labels[0].name, "alpha");
  EXPECT_EQ(*labels[1].name, "mid");
  EXPECT_EQ(*labels[2].name, "zeta");
  EXPECT_EQ(*labels[2].value, "z");
  ASSERT_TRUE(samples[0].metric.gauge);
  EXPECT_EQ(*samples[0].metric.gauge->value, 2.5);
}

TEST(SeriesFamily, CounterFamilyAddsAndCollectsCounters) {
  SeriesFamily f(MetricType::COUNTER, "c_total", "h", {"code"});
  auto* s = f.getOrCreate({{"code", "200"}}).value();
  s->add(1);
  s->add(2);
  auto samples = collect(f);
  ASSERT_EQ(samples.size(), 1u);
  ASSERT_TRUE(samples[0].metric.counter);
  // The two adds accumulate: 1 + 2.
  EXPECT_EQ(*samples[0].metric.counter->value, 3.0);
}

// Eight threads ask 1000 times each for the same labels; all must get one pointer and the family
// must hold one series.
TEST(SeriesFamily, ConcurrentGetOrCreateYieldsOneSeries) {
  auto f = nodeFamily();
  std::vector<std::thread> threads;
  std::vector<metrics::Series*> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 1000; ++k) got[i] = f.getOrCreate(node("same")).value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.size(), 1u);
  for (auto* p : got) EXPECT_EQ(p, got[0]);
}

TEST(Gauge, ValuesRoundTripBitForBit) {
  metrics::Gauge g("g", "h");
  EXPECT_EQ(g.value(), 0.0);
  // Negative zero, the smallest subnormal, the largest finite double and a value needing many
  // digits; signbit catches -0.0, which == alone would accept as 0.0.
  for (double v : {1.0, -0.0, 5e-324, 1.7976931348623157e308, 1.6000000005e9}) {
    g.set(v);
    EXPECT_EQ(std::signbit(g.value()), std::signbit(v));
    EXPECT_EQ(g.value(), v);
  }
}

TEST(Gauge, SetToCurrentTimeIsWallClockSeconds) {
  metrics::Gauge g("g", "h");
  g.setToCurrentTime();
  double now = static_cast<double>(time(nullptr));
  // Two seconds of slack allow for a second boundary between the two clock reads.
  EXPECT_NEAR(g.value(), now, 2.0);
}

}  // namespace
