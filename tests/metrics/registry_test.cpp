/*
 * Tests the metrics Registry: registration checks and gather(), which runs every collector, checks
 * each sample and returns the families sorted by name with their series sorted by labels, plus one
 * error that lists every failed check. Collectors built here script their samples (Scripted),
 * publish a whole snapshot (Published), answer published() from a script (Answers) or wait for a
 * partner (Rendezvous). Each test pins one rule: duplicates and name collisions, label checks and
 * their order, series order, how published snapshots meet sampled series, when snapshots are
 * taken, and concurrent collection on reused workers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "metrics/gauge.h"
#include "metrics/published.h"
#include "metrics/registry.h"
#include "metrics/snapshot.h"

namespace {

using metrics::Gauge;
using metrics::MetricType;
using metrics::Registry;
using metrics::SeriesFamily;

TEST(Registry, RefusesInvalidOrConflictingDefinitions) {
  Registry r;
  // The same collector object registered twice is refused the second time.
  auto ok = std::make_shared<Gauge>("a_metric", "help");
  ASSERT_FALSE(r.registerCollector(ok).failed());
  EXPECT_TRUE(r.registerCollector(ok).failed()) << "second registration of the same collector";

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
  // Each case fails at registration: a bad metric or label name, or a descriptor that clashes with
  // the registered a_metric whether its help matches or not.
  for (const auto& c : cases) EXPECT_TRUE(r.registerCollector(c.c).failed()) << c.what;
  // A colon is allowed in a metric name, where a dash is not.
  EXPECT_FALSE(r.registerCollector(std::make_shared<Gauge>("colon:name_ok", "h")).failed());
}

TEST(Registry, GathersFamiliesInNameOrderSeriesInLabelOrderAndDropsEmptyOnes) {
  Registry r;
  auto z = std::make_shared<Gauge>("zz_last", "z");
  auto fam = std::make_shared<SeriesFamily>(MetricType::GAUGE, "mm_nodes", "m",
                                            std::vector<std::string>{"client", "ip"});
  auto empty = std::make_shared<SeriesFamily>(MetricType::GAUGE, "aa_empty", "a",
                                              std::vector<std::string>{"x"});
  ASSERT_FALSE(r.registerCollector(z).failed());
  ASSERT_FALSE(r.registerCollector(fam).failed());
  ASSERT_FALSE(r.registerCollector(empty).failed());
  // Four series, two sharing a client; aa_empty gets none and is left out although its name sorts
  // first.
  for (auto [client, ip] : {std::pair{"web", "10.0.0.9"}, {"web", "10.0.0.10"}, {"Web", "1"}, {"db", "2"}}) {
    fam->getOrCreate({{"client", client}, {"ip", ip}}).value()->set(1);
  }
  auto g = r.gather();
  ASSERT_FALSE(g.error.failed()) << g.error.text();
  ASSERT_EQ(g.families.size(), 2u);
  EXPECT_EQ(*g.families[0].name, "mm_nodes");
  EXPECT_EQ(*g.families[1].name, "zz_last");
  EXPECT_EQ(*g.families[0].type, MetricType::GAUGE);
  std::vector<std::string> order;
  for (const auto& m : g.families[0].metric) order.push_back(*m.label[0].value + "/" + *m.label[1].value);
  EXPECT_EQ(order, (std::vector<std::string>{"Web/1", "db/2", "web/10.0.0.10", "web/10.0.0.9"}));
}

// A collector that yields whatever samples a test gives it, in order.
struct Scripted : metrics::Collector {
  // Descriptors sit behind unique_ptr so the references desc() hands out stay valid as the vector
  // grows.
  std::vector<std::unique_ptr<metrics::Desc>> descs;
  std::vector<metrics::Sample> samples;
  const metrics::Desc& desc(std::string name, std::string help = "h") {
    descs.push_back(std::make_unique<metrics::Desc>(std::move(name), std::move(help)));
    return *descs.back();
  }
  // Declares nothing, so registration accepts these collectors whatever their samples hold, and
  // the tests see only the checks gather() makes.
  void describe(const metrics::DescSink&) const override {}
  void collect(const metrics::SampleSink& out) const override {
    // Each sample is copied out, so every gathering yields the same script.
    for (auto s : samples) out(std::move(s));
  }
};

// Appends label pairs in the given order, unsorted, so the registry's own sorting and checks are
// exercised.
metrics::Sample withLabels(metrics::Sample s, std::vector<std::pair<std::string, std::string>> labels) {
  for (auto& [n, v] : labels) s.metric.label.push_back({n, v});
  return s;
}

// A minimal summary value, enough to give a family the summary kind and its reserved names.
metrics::Sample summarySample(const metrics::Desc& d) {
  auto s = metrics::makeSample(d);
  s.metric.summary = metrics::pb::Summary{1, 2.0, {}};
  return s;
}

metrics::Sample histogramSample(const metrics::Desc& d) {
  auto s = metrics::makeSample(d);
  s.metric.histogram = metrics::pb::Histogram{1, 2.0, {}};
  return s;
}

std::vector<std::string> names(const metrics::Gathered& g) {
  std::vector<std::string> out;
  for (const auto& f : g.families) out.push_back(*f.name);
  return out;
}

TEST(Registry, GatherReportsEveryFailedCheckInOrderAndKeepsTheRest) {
  Registry r;
  auto c = std::make_shared<Scripted>();
  const auto& dup = c->desc("dup");
  const auto& otherHelp = c->desc("dup", "other help");
  c->samples.push_back(metrics::gaugeSample(dup, 1));
  c->samples.push_back(metrics::gaugeSample(dup, 2));        // same series again
  c->samples.push_back(metrics::gaugeSample(otherHelp, 3));  // other help text
  ASSERT_FALSE(r.registerCollector(c).failed());
  // The callback renders a series inside error texts; here it shows the gauge value, so the
  // message names which duplicate was refused.
  auto g = r.gather([](const metrics::Metric& m) { return "value " + std::to_string(int(*m.gauge->value)) + " "; });
  ASSERT_TRUE(g.error.failed());
  const std::string& text = g.error.text();
  // With several failures the text opens with a count line and each error follows on its own "* "
  // line with no trailing newline, so two errors give exactly two newlines.
  EXPECT_TRUE(text.starts_with("2 error(s) occurred:\n* collected metric \"dup\" { value 2 } was collected "
                               "before with the same name and label values\n* "))
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find("other help"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  ASSERT_EQ(g.families.size(), 1u);
  ASSERT_EQ(g.families[0].metric.size(), 1u);
  EXPECT_EQ(*g.families[0].metric[0].gauge->value, 1.0) << "the first of two duplicates stays";
}

TEST(Registry, OneFailedCheckIsTheErrorItself) {
  Registry r;
  auto c = std::make_shared<Scripted>();
  c->samples.push_back(metrics::makeSample(c->desc("no_value")));  // a value of no kind
  ASSERT_FALSE(r.registerCollector(c).failed());
  auto g = r.gather();
  ASSERT_TRUE(g.error.failed());
  // A single failure is reported bare, without the count line.
  EXPECT_EQ(g.error.text().find("error(s) occurred"), std::string::npos) << g.error.text();
  // The sample has no value kind, so it is dropped and no family remains.
  EXPECT_TRUE(g.families.empty());
}

TEST(Registry, SummaryAndHistogramSampleNamesMayNotBeTakenByOtherFamilies) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, char>> samples;  // name, kind: g gauge, s summary, h histogram
    bool fails;
    std::vector<std::string> kept;
  } cases[] = {
      {"a gauge named like a summary's count", {{"s", 's'}, {"s_count", 'g'}}, true, {"s"}},
      {"a summary after a gauge named like its sum", {{"s_sum", 'g'}, {"s", 's'}}, true, {"s_sum"}},
      {"a gauge named like a histogram's buckets", {{"h", 'h'}, {"h_bucket", 'g'}}, true, {"h"}},
      {"a histogram after its buckets' name", {{"h_bucket", 'g'}, {"h", 'h'}}, true, {"h_bucket"}},
      {"a summary has no buckets", {{"s", 's'}, {"s_bucket", 'g'}}, false, {"s", "s_bucket"}},
      {"a gauge has no count", {{"g", 'g'}, {"g_count", 'g'}}, false, {"g", "g_count"}},
      {"a summary after one named like its count", {{"x_count", 's'}, {"x", 's'}}, true, {"x_count"}},
  };
  // A summary reserves its name with _count and _sum, and a histogram its name with _bucket; a
  // summary leaves _bucket free and a gauge reserves nothing. Whichever family comes first is kept
  // and the later one refused, in either order, including a summary x whose _count is taken by an
  // earlier summary x_count.
  for (const auto& c : cases) {
    Registry r;
    auto col = std::make_shared<Scripted>();
    for (const auto& [name, kind] : c.samples) {
      const auto& d = col->desc(name);
      col->samples.push_back(kind == 's' ? summarySample(d) : kind == 'h' ? histogramSample(d) : metrics::gaugeSample(d, 1));
    }
    ASSERT_FALSE(r.registerCollector(col).failed());
    auto g = r.gather();
    EXPECT_EQ(g.error.failed(), c.fails) << c.what << ": " << g.error.text();
    EXPECT_EQ(names(g), c.kept) << c.what;
  }
}

TEST(Registry, AFamilyMadeForARefusedSampleIsLeftOutButStillBindsLaterSamples) {
  Registry r;
  auto c = std::make_shared<Scripted>();
  const auto& first = c->desc("fam", "first help");
  const auto& second = c->desc("fam", "second help");
  // This sample fails its label check, yet the family record with the first help text is still
  // made.
  c->samples.push_back(withLabels(metrics::makeSample(first), {{"__bad", "x"}}));
  c->samples.back().metric.gauge = metrics::pb::Gauge{1};
  c->samples.push_back(metrics::gaugeSample(second, 2));  // refused: the record has the first help
  ASSERT_FALSE(r.registerCollector(c).failed());
  auto g = r.gather();
  ASSERT_TRUE(g.error.failed());
  EXPECT_TRUE(g.error.text().starts_with("2 error(s) occurred:")) << g.error.text();
  EXPECT_NE(g.error.text().find("second help"), std::string::npos) << g.error.text();
  // Neither sample survives, so the family made for the first is not gathered.
  EXPECT_TRUE(g.families.empty());
}

TEST(Registry, SeriesChecksRefuseBadLabelsAndKeepDistinctSeries) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> labels;
    char kind;
    bool fails;
  } cases[] = {
      {"repeated label name", {{"a", "1"}, {"a", "2"}}, 'g', true},
      {"label name with a dash", {{"a-b", "1"}}, 'g', true},
      {"empty label name", {{"", "1"}}, 'g', true},
      {"label name beginning with __", {{"__a", "1"}}, 'g', true},
      {"label name beginning with a digit", {{"1a", "1"}}, 'g', true},
      {"label value not UTF-8", {{"a", "\xff"}}, 'g', true},
      {"summary with a quantile label", {{"quantile", "0.5"}}, 's', true},
      {"gauge with a quantile label", {{"quantile", "0.5"}}, 'g', false},
      {"valid labels, given out of order", {{"b", "1"}, {"a", "\xc3\xa9"}}, 'g', false},
  };
  // Label names may not repeat, contain a dash, be empty, start with __ or with a digit; values
  // must be UTF-8, and only a summary is barred from a label named quantile.
  for (const auto& c : cases) {
    Registry r;
    auto col = std::make_shared<Scripted>();
    const auto& d = col->desc("fam");
    auto s = withLabels(metrics::makeSample(d), c.labels);
    if (c.kind == 's') s.metric.summary = metrics::pb::Summary{1, 2.0, {}};
    else s.metric.gauge = metrics::pb::Gauge{1};
    col->samples.push_back(std::move(s));
    ASSERT_FALSE(r.registerCollector(col).failed());
    auto g = r.gather();
    EXPECT_EQ(g.error.failed(), c.fails) << c.what << ": " << g.error.text();
    EXPECT_EQ(g.families.size(), c.fails ? 0u : 1u) << c.what;
    if (!c.fails && c.labels.size() == 2) {
      EXPECT_EQ(*g.families[0].metric[0].label[0].name, "a") << "label pairs in label-name order";
    }
  }

  // The separators keep label boundaries apart: {a="bc"} and {ab="c"} are different series.
  Registry r;
  auto col = std::make_shared<Scripted>();
  const auto& d = col->desc("fam");
  // Joined without separators both would read "abc"; the registry must keep two series.
  for (auto [n, v] : {std::pair{"a", "bc"}, {"ab", "c"}}) {
    col->samples.push_back(withLabels(metrics::gaugeSample(d, 1), {{n, v}}));
  }
  ASSERT_FALSE(r.registerCollector(col).failed());
  auto g = r.gather();
  EXPECT_FALSE(g.error.failed()) << g.error.text();
  ASSERT_EQ(g.families.size(), 1u);
  EXPECT_EQ(g.families[0].metric.size(), 2u);
}

TEST(Registry, LabelChecksRunOneClassAtATimeInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> labels;
    const char* error;
  } cases[] = {
      // A bad value on an earlier pair loses to a repeated name on later pairs.
      {{{"a", "\xff"}, {"b", "1"}, {"b", "2"}}, "has two or more labels with the same name: b"},
      {{{"a", "\xff"}, {"1b", "1"}}, "has a label with an invalid name: 1b"},
      {{{"a", "\xff"}, {"quantile", "1"}}, "has a label named \"quantile\""},
  };
  for (const auto& c : cases) {
    Registry r;
    auto col = std::make_shared<Scripted>();
    auto s = withLabels(metrics::makeSample(col->desc("fam")), c.labels);
    s.metric.summary = metrics::pb::Summary{1, 2.0, {}};
    col->samples.push_back(std::move(s));
    ASSERT_FALSE(r.registerCollector(col).failed());
    auto g = r.gather();
    // Each row has a bad value on the first pair and another fault after it, and the error names
    // the other fault: each of repeated names, invalid names and the quantile name is checked over
    // all pairs before any value is.
    EXPECT_EQ(g.error.text(), std::string("collected metric fam ") + c.error);
  }
}

TEST(Registry, SeriesSortFewerLabelsFirstThenValuesByteWise) {
  Registry r;
  auto col = std::make_shared<Scripted>();
  const auto& d = col->desc("fam");
  for (auto labels : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"a", "x"}, {"b", "1"}}, {{"a", "ab"}}, {{"a", "abc"}}, {}, {{"a", "B"}}, {{"a", "a"}, {"b", "2"}}}) {
    col->samples.push_back(withLabels(metrics::gaugeSample(d, 1), labels));
  }
  ASSERT_FALSE(r.registerCollector(col).failed());
  auto g = r.gather();
  ASSERT_FALSE(g.error.failed()) << g.error.text();
  std::vector<std::string> order;
  for (const auto& m : g.families[0].metric) {
    std::string key = "{";
    for (const auto& l : m.label) key += *l.name + "=" + *l.value + ",";
    order.push_back(key + "}");
  }
  // Fewer labels sort first, so {} leads and the two-label series come last although "x" > "a" and
  // "B" < "a"; with equal counts values compare byte-wise, so "B" (0x42) precedes "ab" (0x61) and
  // "ab" precedes its extension "abc".
  EXPECT_EQ(order, (std::vector<std::string>{"{}", "{a=B,}", "{a=ab,}", "{a=abc,}", "{a=a,b=2,}", "{a=x,b=1,}"}));
}

// A family published whole, from raw series.
struct Published : metrics::Collector {
  metrics::Desc d;
  std::shared_ptr<const metrics::FamilySnapshot> snapshot;
  // The snapshot is built once from the raw series; describe and collect yield nothing, so the
  // registry sees this family only through published().
  Published(std::string name, std::vector<metrics::Metric> series) : d(std::move(name), "h") {
    snapshot = metrics::FamilySnapshot::make(d, std::move(series));
  }
  void describe(const metrics::DescSink&) const override {}
  void collect(const metrics::SampleSink&) const override {}
  std::shared_ptr<const metrics::FamilySnapshot> published() const override { return snapshot; }
};

// A published family is taken whole only while nothing else in the gathering shares or shadows
// its name; otherwise its series are checked with the others, as if a collector had yielded them.
TEST(Registry, PublishedFamiliesMeetSampledOnesAsIfTheirSeriesCameFirst) {
  auto gauge = [](std::string label, double v) {
    metrics::Metric m;
    m.label.push_back({"k", std::move(label)});
    m.gauge = metrics::pb::Gauge{v};
    return m;
  };
  struct Case {
    const char* what;
    std::string published, sampled;  // family names
    std::vector<std::string> sampledLabels;
    std::string error;               // "" for none
    std::vector<std::string> kept;   // name{k}=value per series, in order
  } cases[] = {
      {"alone", "fam", "other", {"a"}, "", {"fam{b}=1", "fam{z}=2", "other{a}=9"}},
      {"same name, new series", "fam", "fam", {"a", "c"}, "", {"fam{a}=9", "fam{b}=1", "fam{c}=9", "fam{z}=2"}},
      {"same name, same series", "fam", "fam", {"z"},
       "collected metric \"fam\" { <series> } was collected before with the same name and label values",
       {"fam{b}=1", "fam{z}=2"}},
  };
  // The published family holds z=2 then b=1, and the gathering shows b before z. A sampled family
  // of the same name has its series merged in label order, and a sampled series equal to a
  // published one is refused while the published one stays.
  for (const auto& c : cases) {
    Registry r;
    ASSERT_FALSE(r.registerCollector(std::make_shared<Published>(c.published, std::vector{gauge("z", 2), gauge("b", 1)})).failed());
    auto col = std::make_shared<Scripted>();
    const auto& d = col->desc(c.sampled);
    for (const auto& l : c.sampledLabels) col->samples.push_back(withLabels(metrics::gaugeSample(d, 9), {{"k", l}}));
    ASSERT_FALSE(r.registerCollector(col).failed());
    // Rendering every series as "<series> " keeps the expected error text the same whichever
    // series clashed.
    auto g = r.gather([](const metrics::Metric&) { return std::string("<series> "); });
    EXPECT_EQ(g.error.text(), c.error) << c.what;
    std::vector<std::string> kept;
    for (const auto& f : g.families) {
      for (const auto& m : f.metric) kept.push_back(*f.name + "{" + *m.label[0].value + "}=" + std::to_string(int(*m.gauge->value)));
    }
    EXPECT_EQ(kept, c.kept) << c.what;
  }

  // A published summary shadowed by a sampled family's name: every series of the summary is
  // refused, one error each, as when samples meet the clash.
  Registry r;
  metrics::Metric q;
  q.summary = metrics::pb::Summary{1, 2.0, {}};
  // Two identical unlabelled summaries in one published family are a duplicate, reported as for
  // samples.
  ASSERT_FALSE(r.registerCollector(std::make_shared<Published>("s", std::vector{q, q})).failed());
  auto g = r.gather();
  EXPECT_TRUE(g.error.text().starts_with("collected metric \"s\"")) << "a duplicate within the family itself";
  auto col = std::make_shared<Scripted>();
  col->samples.push_back(metrics::gaugeSample(col->desc("s_count"), 1));
  Registry shadowed;
  metrics::Metric one = q;
  // A second summary with a label, so this published family holds two distinct series.
  one.label.push_back({"k", "v"});
  ASSERT_FALSE(shadowed.registerCollector(col).failed());
  // Registered second, but taken first: the sampled gauge meets the summary's name.
  ASSERT_FALSE(shadowed.registerCollector(std::make_shared<Published>("s", std::vector{q, one})).failed());
  auto sg = shadowed.gather();
  EXPECT_EQ(sg.error.text(), "collected metric named s_count collides with previously collected SUMMARY named s");
  // Only the gauge is refused: the summary family s is kept with both its series, as if taken
  // before the sampled gauge although registered after it.
  ASSERT_EQ(names(sg), (std::vector<std::string>{"s"}));
  EXPECT_EQ(sg.families[0].metric.size(), 2u);
}

// Answers published() from a script, one answer per call and none once it runs out; yields one
// sample of value -1 when collected.
struct Answers : metrics::Collector {
  metrics::Desc d{"answers", "h"};
  std::vector<std::optional<double>> script;  // a snapshot of one series of this value, or none
  // Both are mutable because the const overrides record how they were called.
  mutable size_t asked = 0;
  mutable bool collected = false;
  void describe(const metrics::DescSink&) const override {}
  void collect(const metrics::SampleSink& out) const override {
    collected = true;
    out(metrics::gaugeSample(d, -1));
  }
  std::shared_ptr<const metrics::FamilySnapshot> published() const override {
    const size_t call = asked++;
    // Past the script's end, or at an empty entry, nothing is published.
    if (call >= script.size() || !script[call]) return nullptr;
    metrics::Metric m;
    m.gauge = metrics::pb::Gauge{*script[call]};
    return metrics::FamilySnapshot::make(d, std::vector{m});
  }
};

// Published families are taken once the other collectors are done, so a value a collector reads
// is never gathered beside a family published before it was set. Whether a collector publishes
// is asked first, and its snapshot once more after the others ran.
TEST(Registry, PublishedFamiliesAreTakenAfterTheOtherCollectorsRan) {
  struct Case {
    const char* what;
    std::vector<std::optional<double>> script;
    double shown;
    bool collected;
    size_t asked;
  } cases[] = {
      {"publishes nothing: collected", {}, -1, true, 1},
      {"nothing at first: collected, not asked again", {std::nullopt, 1}, -1, true, 1},
      {"publishes anew meanwhile: the later set", {1, 2}, 2, false, 2},
      {"stops publishing meanwhile: the first set", {1, std::nullopt}, 1, false, 2},
  };
  // From the rows: when the first answer is empty the collector is collected and not asked again;
  // otherwise it is not collected but asked twice, and the second snapshot is shown unless the
  // second answer is empty, in which case the first is.
  for (const auto& c : cases) {
    Registry r;
    auto col = std::make_shared<Answers>();
    col->script = c.script;
    ASSERT_FALSE(r.registerCollector(col).failed()) << c.what;
    auto g = r.gather();
    ASSERT_FALSE(g.error.failed()) << c.what << ": " << g.error.text();
    ASSERT_EQ(names(g), (std::vector<std::string>{"answers"})) << c.what;
    ASSERT_EQ(g.families[0].metric.size(), 1u) << c.what;
    EXPECT_EQ(*g.families[0].metric[0].gauge->value, c.shown) << c.what;
    EXPECT_EQ(col->collected, c.collected) << c.what;
    EXPECT_EQ(col->asked, c.asked) << c.what;
  }

  // A collector that publishes a family's new set and then yields its own sample, as a refresh
  // publishes its fleet and then sets its stamp: the gathering shows that set, not the one before.
  struct PublishesThenYields : metrics::Collector {
    // Points at a family owned by the test's shared_ptr, which outlives every gathering here.
    metrics::PublishedFamily* family;
    metrics::Desc d{"stamp", "h"};
    explicit PublishesThenYields(metrics::PublishedFamily* f) : family(f) {}
    void describe(const metrics::DescSink& out) const override { out(d); }
    // Publishes during its own collection; the family was registered before this collector, yet
    // the gathering shows the set made here.
    void collect(const metrics::SampleSink& out) const override {
      auto set = family->emptySet();
      const std::string_view values[] = {"new"};
      EXPECT_FALSE(set.set(values, 2).failed());
      family->publish(std::move(set));
      out(metrics::gaugeSample(d, 2));
    }
  };
  Registry r;
  auto family =
      std::make_shared<metrics::PublishedFamily>(MetricType::GAUGE, "fleet", "h", std::vector<std::string>{"k"});
  ASSERT_FALSE(r.registerCollector(family).failed());
  ASSERT_FALSE(r.registerCollector(std::make_shared<PublishesThenYields>(family.get())).failed());
  auto g = r.gather();
  // Families come out by name, the published fleet before the sampled stamp.
  ASSERT_EQ(names(g), (std::vector<std::string>{"fleet", "stamp"}));
  ASSERT_EQ(g.families[0].metric.size(), 1u);
  EXPECT_EQ(*g.families[0].metric[0].label[0].value, "new");
}

// Blocks until a partner collector has run: gathering deadlocks unless collectors run at once.
struct Rendezvous : metrics::Collector {
  // The pointers lead to state owned by the test and shared by both collectors.
  metrics::Desc d;
  int count;
  std::atomic<int>* arrived;
  std::mutex* mu;
  std::set<std::thread::id>* threads;
  Rendezvous(std::string name, int n, std::atomic<int>* a, std::mutex* m, std::set<std::thread::id>* t)
      : d(std::move(name), "h", {"i"}), count(n), arrived(a), mu(m), threads(t) {}
  void describe(const metrics::DescSink& out) const override { out(d); }
  void collect(const metrics::SampleSink& out) const override {
    {
      std::lock_guard lock(*mu);
      threads->insert(std::this_thread::get_id());
    }
    arrived->fetch_add(1);
    // The deadline only keeps a gathering that ran collectors one at a time from hanging; such a
    // run would take 20 seconds a round.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived->load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // 5000 series per collector, each with its own label value, so all are kept as distinct
    // series.
    for (int i = 0; i < count; ++i) {
      std::string v = std::to_string(i);
      out(metrics::gaugeSample(d, i, std::span(&v, 1)));
    }
  }
};

TEST(Registry, CollectorsRunConcurrentlyOnWorkersStartedOnceThroughABoundedQueue) {
  std::atomic<int> arrived{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  Registry r;
  ASSERT_FALSE(r.registerCollector(std::make_shared<Rendezvous>("first", 5000, &arrived, &mu, &threads)).failed());
  ASSERT_FALSE(r.registerCollector(std::make_shared<Rendezvous>("second", 5000, &arrived, &mu, &threads)).failed());
  // Twenty gatherings each record which threads ran collect, and the bound after the loop shows
  // workers are reused rather than started per gathering.
  for (int round = 0; round < 20; ++round) {
    // Reset each round, so every gathering must bring both collectors together again.
    arrived = 0;
    auto g = r.gather();
    ASSERT_FALSE(g.error.failed()) << g.error.text();
    EXPECT_EQ(arrived.load(), 2);
    ASSERT_EQ(names(g), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(g.families[0].metric.size(), 5000u);
    EXPECT_EQ(g.families[1].metric.size(), 5000u);
  }
  // The registry's two workers and the gathering thread itself, whatever the number of gatherings.
  EXPECT_LE(threads.size(), 3u);
}

}  // namespace
