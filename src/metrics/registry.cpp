#include "metrics/registry.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <thread>

#include "metrics/checks.h"
#include "metrics/internal/sample_queue.h"
#include "metrics/names.h"
#include "metrics/worker_pool.h"

namespace metrics {
namespace {

constexpr char kSep = '\xff';
// Small, since the queue's room is allocated by every gathering; published families, the large
// ones, never pass through it.
constexpr size_t kQueueCapacity = 128;
constexpr size_t kWakeBatch = 32;
// Workers per registry, started with it: enough for its few per-scrape collectors to run side
// by side with the gathering thread.
constexpr size_t kWorkers = 2;

std::string descId(const Desc& d) {
  std::string id = d.name;
  for (const auto& [name, value] : d.constLabels) {
    id += kSep;
    id += value;
  }
  return id;
}

std::string descDims(const Desc& d) {
  std::set<std::string> names(d.variableLabels.begin(), d.variableLabels.end());
  for (const auto& [name, value] : d.constLabels) names.insert(name);
  std::string dims = d.help;
  for (const auto& n : names) {
    dims += kSep;
    dims += n;
  }
  return dims;
}

// Collecting tasks that run on the registry's workers. Shared with them, since a task that a
// busy pool starts late, after its gathering is over, still looks at it (and finds nothing left).
struct Collection {
  explicit Collection(std::vector<const Collector*> c) : collectors(std::move(c)), queue(kQueueCapacity, kWakeBatch) {}

  // Claims one collector and runs it; false when none was left.
  bool runOne(const SampleSink& out) {
    size_t i = next.fetch_add(1);
    if (i >= collectors.size()) return false;
    collectors[i]->collect(out);
    if (finished.fetch_add(1) + 1 == collectors.size()) queue.close();
    return true;
  }
  bool unclaimed() const { return next.load() < collectors.size(); }

  const std::vector<const Collector*> collectors;
  SampleQueue queue;
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
};

// Runs the collectors and moves each sample to the end of `out` on this thread. One collecting
// task is submitted at once; whenever no sample is waiting while collectors are still unclaimed,
// one more is submitted while the pool has workers for it, and beyond that this thread runs a
// collector itself, so a gathering moves on even when every worker is busy with other gatherings.
void runCollectors(WorkerPool& pool, std::vector<const Collector*> collectors, std::vector<Sample>& out) {
  const size_t n = collectors.size();
  if (n == 0) return;
  auto run = std::make_shared<Collection>(std::move(collectors));
  auto submit = [&] {
    pool.submit([run] {
      SampleSink toQueue = [&q = run->queue](Sample&& s) { q.push(std::move(s)); };
      while (run->runOne(toQueue)) {
      }
    });
  };
  // Should this thread be cut short, collectors blocked on a full queue are let go instead of
  // waiting for ever.
  struct Abandon {
    SampleQueue& q;
    ~Abandon() { q.abandon(); }
  } abandon{run->queue};
  const size_t most = std::min(n, pool.size());
  size_t submitted = 0;
  if (most > 0) {
    submit();
    ++submitted;
  }
  for (;;) {
    if (run->queue.appendAll(out) > 0) continue;
    if (run->unclaimed()) {
      if (submitted < most) {
        submit();
        ++submitted;
        std::this_thread::yield();
        continue;
      }
      size_t here = 0;
      run->runOne([&](Sample&& s) {
        out.push_back(std::move(s));
        if (++here % kWakeBatch == 0) run->queue.appendAll(out);  // keeps the workers' queue moving
      });
      continue;
    }
    if (run->queue.waitAndAppendAll(out) == 0) break;
  }
}

}  // namespace

Registry::Registry() : pool_(std::make_unique<WorkerPool>(kWorkers)) {}
Registry::~Registry() = default;

base::Error Registry::registerCollector(std::shared_ptr<const Collector> collector) {
  std::vector<const Desc*> descs;
  collector->describe([&](const Desc& d) { descs.push_back(&d); });
  std::unique_lock lock(mu_);
  if (std::find(collectors_.begin(), collectors_.end(), collector) != collectors_.end()) {
    return base::Error("duplicate metrics collector registration attempted");
  }
  std::vector<std::pair<std::string, std::string>> added;
  std::unordered_set<std::string> ownIds;
  for (const Desc* d : descs) {
    if (d->error.failed()) return d->error;
    std::string id = descId(*d);
    if (descIds_.count(id) || !ownIds.insert(id).second) {
      return base::Error("a previously registered descriptor with the same fully-qualified name as " + d->name +
                         " has different label names or a different help string");
    }
    std::string dims = descDims(*d);
    auto it = dimsByName_.find(d->name);
    if (it != dimsByName_.end() && it->second != dims) {
      return base::Error("a previously registered descriptor with the same fully-qualified name as " + d->name +
                         " has different label names or a different help string");
    }
    added.emplace_back(std::move(id), std::move(dims));
  }
  for (size_t i = 0; i < descs.size(); ++i) {
    descIds_.insert(added[i].first);
    dimsByName_.emplace(descs[i]->name, added[i].second);
  }
  collectors_.push_back(std::move(collector));
  return {};
}

Gathering Registry::gatherShared(const std::function<std::string(const Metric&)>& seriesText) const {
  struct Source {
    std::shared_ptr<const Collector> collector;
    std::shared_ptr<const FamilySnapshot> published;
  };
  std::vector<Source> sources;
  {
    std::shared_lock lock(mu_);
    sources.reserve(collectors_.size());
    for (const auto& c : collectors_) sources.push_back({c, nullptr});
  }
  // The published families are taken after the other collectors have run, not before: whoever
  // publishes a family and then sets a value that a collector reads (a refresh its fleet, then
  // its stamp) must never have the value shown beside the family it replaced. Asking first only
  // tells the publishing collectors apart; the snapshot taken is the one they give once the
  // samples are in (the first one, should a collector have stopped publishing in between). The
  // samples wait for it, since the checks still meet the published families first, as they did
  // when those were taken first: which of two equal series is refused, and the order of the
  // errors, stay as they were.
  std::vector<const Collector*> sampled;
  sampled.reserve(sources.size());
  for (auto& s : sources) {
    s.published = s.collector->published();
    if (!s.published) sampled.push_back(s.collector.get());
  }
  std::vector<Sample> samples;
  samples.reserve(lastSampleCount_.load(std::memory_order_relaxed));
  runCollectors(*pool_, std::move(sampled), samples);
  lastSampleCount_.store(samples.size(), std::memory_order_relaxed);
  Checker checker;
  for (auto& s : sources) {
    if (!s.published) continue;
    if (auto later = s.collector->published()) s.published = std::move(later);
    checker.take(std::move(s.published));
  }
  for (auto& s : samples) checker.process(std::move(s));

  Gathering out;
  auto records = checker.finish();
  out.families.reserve(records.size());
  for (auto& f : records) {
    if (f.taken ? f.taken->size() == 0 : f.own.metric.empty()) continue;
    out.families.push_back({std::move(f.taken), std::move(f.own)});
  }
  auto text = [&](CheckError& e) {
    if (!e.duplicate) return std::move(e.text);
    return "collected metric \"" + e.text + "\" { " + (seriesText ? seriesText(*e.duplicate) : std::string()) +
           "} was collected before with the same name and label values";
  };
  auto& errors = checker.errors();
  if (errors.size() == 1) {
    out.error = base::Error(text(errors[0]));
  } else if (errors.size() > 1) {
    std::string all = std::to_string(errors.size()) + " error(s) occurred:";
    for (auto& e : errors) all += "\n* " + text(e);
    out.error = base::Error(std::move(all));
  }
  return out;
}

Gathered Registry::gather(const std::function<std::string(const Metric&)>& seriesText) const {
  Gathering g = gatherShared(seriesText);
  Gathered out;
  out.error = std::move(g.error);
  out.families.reserve(g.families.size());
  for (auto& f : g.families) out.families.push_back(f.published ? f.published->copyFamily() : std::move(f.own));
  return out;
}

}  // namespace metrics
