#include <gtest/gtest.h>

#include "exporter/node_metrics.h"

namespace {

using exporter::ChefNodeStatus;

struct NodeFamilies : ::testing::Test {
  metrics::Registry registry;
  void SetUp() override { ASSERT_FALSE(exporter::createNodeFamilies(registry)); }

  // "client|ip|platform|version=value" per series, in gathered order.
  std::vector<std::string> series() {
    std::vector<std::string> out;
    for (const auto& f : registry.gather().families) {
      if (*f.name != "chef_last_successful_run") continue;
      for (const auto& m : f.metric) {
        std::string s;
        for (const auto& l : m.label) s += *l.value + "|";
        s.back() = '=';
        char buf[64];
        snprintf(buf, sizeof buf, "%.17g", *m.gauge->value);
        out.push_back(s + buf);
      }
    }
    return out;
  }
};

TEST_F(NodeFamilies, DefinitionsAsPublished) {
  auto g = registry.gather();
  ASSERT_EQ(g.families.size(), 1u) << "no node series yet, so only the stamp is gathered";
  EXPECT_EQ(*g.families[0].name, "dravo_exporter_last_update");
  EXPECT_EQ(*g.families[0].help, "Last update from the exporter");
  EXPECT_EQ(*g.families[0].metric[0].gauge->value, 0.0);
  EXPECT_EQ(exporter::nodeStatus->desc().help, "Last time Chef has successfully ran on a node");
  EXPECT_EQ(exporter::nodeStatus->desc().variableLabels,
            (std::vector<std::string>{"client", "ip", "platform", "platform_version"}));
}

TEST_F(NodeFamilies, UpdateMapsRecordsToSeries) {
  std::vector<ChefNodeStatus> nodes = {
      {"web", "prod", "10.0.0.1", 100.5, "ubuntu", "22.04"},
      {"web", "staging", "10.0.0.1", 200, "ubuntu", "22.04"},  // same labels: later value wins
      {"Web", "prod", "10.0.0.1", -3, "ubuntu", "22.04"},      // letter case: its own series
      {"", "", "", 0, "", ""},                                  // empty record: empty labels
      {"q\"\\\n\xef\xbf\xbd", "", "", 1.6000000005e9, "", ""},  // stored unescaped
  };
  exporter::nodeStatus->reset();
  exporter::updatePrometheusMetrics(nodes);
  EXPECT_EQ(series(), (std::vector<std::string>{
                          "|||=0",
                          "Web|10.0.0.1|ubuntu|22.04=-3",
                          "q\"\\\n\xef\xbf\xbd|||=1600000000.5",
                          "web|10.0.0.1|ubuntu|22.04=200",
                      }));
  // The next successful cycle replaces everything: a node that is gone loses its series.
  exporter::nodeStatus->reset();
  exporter::updatePrometheusMetrics(std::vector<ChefNodeStatus>{{"db", "", "1", 7, "", ""}});
  EXPECT_EQ(series(), (std::vector<std::string>{"db|1||=7"}));
}

}  // namespace
