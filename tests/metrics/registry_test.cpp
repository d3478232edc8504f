#include <gtest/gtest.h>

#include "metrics/gauge.h"
#include "metrics/registry.h"

namespace {

using metrics::Gauge;
using metrics::MetricType;
using metrics::Registry;
using metrics::SeriesFamily;

TEST(Registry, RefusesInvalidOrConflictingDefinitions) {
  Registry r;
  auto ok = std::make_shared<Gauge>("a_metric", "help");
  ASSERT_FALSE(r.registerCollector(ok));
  EXPECT_TRUE(r.registerCollector(ok)) << "second registration of the same collector";

  struct Case {
    const char* what;
    std::shared_ptr<metrics::Collector> c;
  } cases[] = {
      {"empty name", std::make_shared<Gauge>("", "h")},
      {"name starting with a digit", std::make_shared<Gauge>("1abc", "h")},
      {"name with a dash", std::make_shared<Gauge>("a-b", "h")},
      {"same name", std::make_shared<Gauge>("a_metric", "help")},
      {"same name, other help", std::make_shared<Gauge>("a_metric", "other")},
      {"label starting with __", std::make_shared<SeriesFamily>(MetricType::GAUGE, "f1", "h",
                                                                std::vector<std::string>{"__x"})},
      {"label starting with a digit", std::make_shared<SeriesFamily>(MetricType::GAUGE, "f2", "h",
                                                                     std::vector<std::string>{"9x"})},
      {"duplicate label", std::make_shared<SeriesFamily>(MetricType::GAUGE, "f3", "h",
                                                         std::vector<std::string>{"x", "x"})},
      {"empty label", std::make_shared<SeriesFamily>(MetricType::GAUGE, "f4", "h",
                                                     std::vector<std::string>{""})},
  };
  for (const auto& c : cases) EXPECT_TRUE(r.registerCollector(c.c)) << c.what;
  EXPECT_FALSE(r.registerCollector(std::make_shared<Gauge>("colon:name_ok", "h")));
}

TEST(Registry, GathersFamiliesInNameOrderSeriesInLabelOrderAndDropsEmptyOnes) {
  Registry r;
  auto z = std::make_shared<Gauge>("zz_last", "z");
  auto fam = std::make_shared<SeriesFamily>(MetricType::GAUGE, "mm_nodes", "m",
                                            std::vector<std::string>{"client", "ip"});
  auto empty = std::make_shared<SeriesFamily>(MetricType::GAUGE, "aa_empty", "a",
                                              std::vector<std::string>{"x"});
  ASSERT_FALSE(r.registerCollector(z));
  ASSERT_FALSE(r.registerCollector(fam));
  ASSERT_FALSE(r.registerCollector(empty));
  for (auto [client, ip] : {std::pair{"web", "10.0.0.9"}, {"web", "10.0.0.10"}, {"Web", "1"}, {"db", "2"}}) {
    fam->getOrCreate({{"client", client}, {"ip", ip}}).value()->set(1);
  }
  auto g = r.gather();
  ASSERT_FALSE(g.error) << g.error.text();
  ASSERT_EQ(g.families.size(), 2u);
  EXPECT_EQ(*g.families[0].name, "mm_nodes");
  EXPECT_EQ(*g.families[1].name, "zz_last");
  EXPECT_EQ(*g.families[0].type, MetricType::GAUGE);
  std::vector<std::string> order;
  for (const auto& m : g.families[0].metric) order.push_back(*m.label[0].value + "/" + *m.label[1].value);
  EXPECT_EQ(order, (std::vector<std::string>{"Web/1", "db/2", "web/10.0.0.10", "web/10.0.0.9"}));
}

// A collector that yields whatever samples a test gives it.
struct Scripted : metrics::Collector {
  std::vector<std::unique_ptr<metrics::Desc>> descs;
  std::vector<metrics::Sample> samples;
  void describe(const metrics::DescSink&) const override {}
  void collect(const metrics::SampleSink& out) const override {
    for (auto s : samples) out(std::move(s));
  }
};

TEST(Registry, GatherReportsEveryFailedCheckAndKeepsTheRest) {
  Registry r;
  auto c = std::make_shared<Scripted>();
  c->descs.push_back(std::make_unique<metrics::Desc>("dup", "h"));
  c->descs.push_back(std::make_unique<metrics::Desc>("dup", "other help"));
  c->samples.push_back(metrics::gaugeSample(*c->descs[0], 1));
  c->samples.push_back(metrics::gaugeSample(*c->descs[0], 2));  // same series again
  c->samples.push_back(metrics::gaugeSample(*c->descs[1], 3));  // other help text
  ASSERT_FALSE(r.registerCollector(c));
  auto g = r.gather();
  ASSERT_TRUE(g.error);
  EXPECT_TRUE(g.error.text().starts_with("2 error(s) occurred:\n* ")) << g.error.text();
  EXPECT_EQ(std::count(g.error.text().begin(), g.error.text().end(), '\n'), 2);
  ASSERT_EQ(g.families.size(), 1u);
  ASSERT_EQ(g.families[0].metric.size(), 1u);
  EXPECT_EQ(*g.families[0].metric[0].gauge->value, 1.0) << "the first of two duplicates stays";
}

}  // namespace
