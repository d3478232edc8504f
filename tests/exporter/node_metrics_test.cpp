/*
 * Tests the Chef node gauge family: its published definitions, how updatePrometheusMetrics turns
 * node records into labelled series, and that scrapes never see a half-applied refresh. Each test
 * gets its own fixture registry. series() flattens the gathered chef_last_successful_run family
 * into strings so that a whole expected set compares as one vector.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "exporter/node_metrics.h"
#include "gunzip.h"
#include "recorded_reply.h"
#include "scrape/handler.h"

namespace {

using exporter::ChefNodeStatus;

struct NodeFamilies : ::testing::Test {
  metrics::Registry registry;
  void SetUp() override { ASSERT_FALSE(exporter::createNodeFamilies(registry).failed()); }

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
        // %.17g keeps enough digits to round-trip a double, so 1.6000000005e9 prints as
        // 1600000000.5 rather than a rounded value.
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
  // Node series are not gathered yet, so the help text and label names are checked through the
  // descriptor.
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
  // Clears series set by any earlier update of the shared gauge, so only this test's records are
  // expected.
  exporter::nodeStatus->reset();
  exporter::updatePrometheusMetrics(nodes);
  // Environment is not a label, so the two "web" records collide and 200 wins. The expected order
  // is byte order of label values: "" before "Web" before "q" before "web".
  EXPECT_EQ(series(), (std::vector<std::string>{
                          "|||=0",
                          "Web|10.0.0.1|ubuntu|22.04=-3",
                          "q\"\\\n\xef\xbf\xbd|||=1600000000.5",
                          "web|10.0.0.1|ubuntu|22.04=200",
                      }));
  // The next successful cycle replaces everything: a node that is gone loses its series.
  exporter::nodeStatus->reset();
  // "1" is the ip label, and empty platform fields give "db|1||=7".
  exporter::updatePrometheusMetrics(std::vector<ChefNodeStatus>{{"db", "", "1", 7, "", ""}});
  EXPECT_EQ(series(), (std::vector<std::string>{"db|1||=7"}));
}

// A refresh replaces the fleet in one step: a scrape during any number of refreshes sees the whole
// previous set or the whole new one, never none of it, part of it or a mix.
TEST_F(NodeFamilies, ScrapesDuringRefreshesSeeOneWholeFleet) {
  auto handler = scrape::makeMetricsHandler(registry);
  auto fleet = [](int generation) {  // every value is the generation, and sizes alternate
    std::vector<ChefNodeStatus> nodes;
    // Odd generations have 4000 nodes and even ones 3000, so a partly applied refresh would show
    // up as a wrong count.
    for (int i = 0; i < 3000 + generation % 2 * 1000; ++i) {
      // i/256 and i%256 give each node a distinct ip, for example i=300 gives 10.0.1.44.
      nodes.push_back({"node-" + std::to_string(i), "prod", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                       static_cast<double>(generation), "ubuntu", "22.04"});
    }
    return nodes;
  };
  std::vector<std::vector<ChefNodeStatus>> fleets;
  for (int g = 1; g <= 40; ++g) fleets.push_back(fleet(g));
  exporter::updatePrometheusMetrics(fleets[0]);

  std::atomic<int> scrapes[2] = {0, 0};
  auto scraper = [&](const char* encoding, std::set<std::string>* seen, std::atomic<int>* scraped) {
    http::Request req;
    req.headers = {{"Accept-Encoding", encoding}};
    while (!seen->count("40")) {  // until the last refresh shows
      testing_support::RecordedReply r;
      handler(req, r);
      std::string body = *encoding ? testing_support::gunzip(r.body).value_or("<bad gzip>") : r.body;
      size_t count = 0;
      std::set<std::string> values;
      // Searching for a newline followed by the name skips the HELP and TYPE lines.
      for (size_t at = body.find("\nchef_last_successful_run{"); at != std::string::npos;
           at = body.find("\nchef_last_successful_run{", at + 1)) {
        size_t end = body.find('\n', at + 1);
        // The sample value is the text after the last space on its line.
        values.insert(body.substr(body.rfind(' ', end) + 1, end - body.rfind(' ', end) - 1));
        ++count;
      }
      ASSERT_EQ(values.size(), 1u) << "one generation per scrape";
      int generation = std::stoi(*values.begin());
      // For example, generation 3 must show exactly 4000 lines.
      ASSERT_EQ(count, fleets[generation - 1].size()) << "generation " << generation << " whole";
      seen->insert(*values.begin());
      ++*scraped;
    }
  };
  std::set<std::string> seenPlain, seenGzip;
  std::thread plain(scraper, "", &seenPlain, &scrapes[0]), zipped(scraper, "gzip", &seenGzip, &scrapes[1]);
  while (scrapes[0] == 0 || scrapes[1] == 0) std::this_thread::yield();  // both have seen the first fleet
  for (const auto& nodes : fleets) exporter::updatePrometheusMetrics(nodes);
  plain.join();
  zipped.join();
  // Each set holds at least "1" and "40", which makes 4.
  EXPECT_GE(seenPlain.size() + seenGzip.size(), 4u) << "each saw the first fleet and the last";
}

}  // namespace
