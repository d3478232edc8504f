#include "metrics/registry.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <thread>

#include <xxhash.h>

#include "metrics/names.h"
#include "metrics/sample_queue.h"

namespace metrics {
namespace {

constexpr char kSep = '\xff';
constexpr size_t kQueueCapacity = 1024;
constexpr size_t kWakeBatch = 256;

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

const char* typeName(MetricType t) {
  switch (t) {
    case MetricType::COUNTER: return "COUNTER";
    case MetricType::GAUGE: return "GAUGE";
    case MetricType::SUMMARY: return "SUMMARY";
    case MetricType::UNTYPED: return "UNTYPED";
    case MetricType::HISTOGRAM: return "HISTOGRAM";
  }
  return "UNKNOWN";
}

// Orders series by label count, then label values position by position.
bool seriesLess(const pb::Metric& a, const pb::Metric& b) {
  if (a.label.size() != b.label.size()) return a.label.size() < b.label.size();
  for (size_t i = 0; i < a.label.size(); ++i) {
    const auto& va = a.label[i].value.value();
    const auto& vb = b.label[i].value.value();
    if (va != vb) return va < vb;
  }
  if (a.timestamp_ms && b.timestamp_ms) return *a.timestamp_ms < *b.timestamp_ms;
  return a.timestamp_ms.has_value() && !b.timestamp_ms.has_value();
}

// Series are large, so their order is found on pointers and they are moved once.
void sortSeries(std::vector<pb::Metric>& series) {
  if (std::is_sorted(series.begin(), series.end(), seriesLess)) return;
  std::vector<pb::Metric*> order;
  order.reserve(series.size());
  for (auto& m : series) order.push_back(&m);
  std::sort(order.begin(), order.end(), [](const pb::Metric* a, const pb::Metric* b) { return seriesLess(*a, *b); });
  std::vector<pb::Metric> sorted;
  sorted.reserve(series.size());
  for (pb::Metric* m : order) sorted.push_back(std::move(*m));
  series.swap(sorted);
}

// Runs every collector on collecting threads of its own and hands each sample to `process` on
// this thread as it arrives. One collecting thread starts at once; another starts whenever no
// sample is waiting while collectors are still unclaimed, never more than one per collector, so
// a slow collector does not hold up the others.
void runCollectors(const std::vector<std::shared_ptr<const Collector>>& collectors,
                   const std::function<void(Sample&&)>& process) {
  const size_t n = collectors.size();
  if (n == 0) return;
  SampleQueue queue(kQueueCapacity, kWakeBatch);
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      collectors[i]->collect([&](Sample&& s) { queue.push(std::move(s)); });
      if (finished.fetch_add(1) + 1 == n) queue.close();
    }
  };
  std::vector<std::jthread> workers;
  // Declared after the workers so that it runs before they are joined: should this thread be cut
  // short, collectors blocked on a full queue are let go instead of waiting for ever.
  struct Abandon {
    SampleQueue& q;
    ~Abandon() { q.abandon(); }
  } abandon{queue};
  workers.reserve(n);
  workers.emplace_back(work);
  std::vector<Sample> batch;
  for (;;) {
    queue.takeAll(batch);
    if (batch.empty()) {
      if (workers.size() < n && next.load() < n) {
        workers.emplace_back(work);
        std::this_thread::yield();
        continue;
      }
      queue.waitAndTakeAll(batch);
      if (batch.empty()) break;
    }
    for (auto& s : batch) process(std::move(s));
  }
}

// The name of a summary or histogram family that `name` would shadow with one of its own sample
// names, or of a family that a new summary or histogram `name` would shadow.
std::string collision(const std::map<std::string, MetricFamily>& byName, const std::string& name,
                      MetricType type) {
  auto suffixes = [](MetricType t) -> std::span<const std::string_view> {
    static constexpr std::string_view all[] = {"_count", "_sum", "_bucket"};
    if (t == MetricType::HISTOGRAM) return all;
    if (t == MetricType::SUMMARY) return std::span(all, 2);
    return {};
  };
  for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    auto base = byName.find(name.substr(0, name.size() - suffix.size()));
    if (base == byName.end()) continue;
    for (std::string_view own : suffixes(*base->second.type)) {
      if (own == suffix) {
        return "collected metric named " + name + " collides with previously collected " +
               typeName(*base->second.type) + " named " + *base->second.name;
      }
    }
  }
  for (std::string_view suffix : suffixes(type)) {
    std::string shadowed = name + std::string(suffix);
    if (byName.count(shadowed)) {
      return std::string("collected ") + typeName(type) + " named " + name +
             " collides with previously collected metric named " + shadowed;
    }
  }
  return {};
}

}  // namespace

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
    if (d->error) return d->error;
    std::string id = descId(*d);
    if (descIds_.count(id) || !ownIds.insert(id).second) {
      return base::Error("a previously registered descriptor with the same fully-qualified name as " +
                         d->name + " has different label names or a different help string");
    }
    std::string dims = descDims(*d);
    auto it = dimsByName_.find(d->name);
    if (it != dimsByName_.end() && it->second != dims) {
      return base::Error("a previously registered descriptor with the same fully-qualified name as " +
                         d->name + " has different label names or a different help string");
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

Gathered Registry::gather(const std::function<std::string(const Metric&)>& seriesText) const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }

  std::map<std::string, MetricFamily> byName;
  std::unordered_set<uint64_t> seenSeries;
  std::vector<std::string> errors;

  std::string key;  // reused for every sample's identity
  const Desc* lastDesc = nullptr;
  auto lastFamily = byName.end();

  auto process = [&](Sample&& s) {
    if (!s.desc) {
      errors.push_back("collected a sample without a definition");
      return;
    }
    const Desc& d = *s.desc;
    if (d.error) {
      errors.push_back(d.error.text());
      return;
    }
    auto kind = sampleType(s.metric);

    // Samples of one family mostly come one after the other.
    auto it = &d == lastDesc ? lastFamily : byName.find(d.name);
    if (it != byName.end()) {
      const MetricFamily& f = it->second;
      if (*f.help != d.help) {
        errors.push_back("collected metric " + d.name + " has help \"" + d.help + "\" but should have \"" +
                         *f.help + "\"");
        return;
      }
      if (kind != f.type) {
        errors.push_back("collected metric " + d.name + " should be a " + typeName(*f.type));
        return;
      }
    } else {
      if (!kind) {
        errors.push_back("error collecting metric " + d.name + ": no value of a known kind");
        return;
      }
      if (auto clash = collision(byName, d.name, *kind); !clash.empty()) {
        errors.push_back(std::move(clash));
        return;
      }
      MetricFamily f;
      f.name = d.name;
      f.help = d.help;
      f.type = *kind;
      // Stays in the result only if a series joins it.
      it = byName.emplace(d.name, std::move(f)).first;
    }

    auto& labels = s.metric.label;
    for (auto& l : labels) {  // an unset field reads as the empty text
      if (!l.name) l.name.emplace();
      if (!l.value) l.value.emplace();
    }
    // The checks run one class at a time, in this order, each over the pairs as the collector
    // gave them; the series is then kept, and hashed, in label-name order.
    for (size_t i = 1; i < labels.size(); ++i) {
      if (*labels[i - 1].name == *labels[i].name) {
        errors.push_back("collected metric " + d.name + " has two or more labels with the same name: " +
                         *labels[i].name);
        return;
      }
    }
    for (const auto& l : labels) {
      if (!isValidLabelName(*l.name)) {
        errors.push_back("collected metric " + d.name + " has a label with an invalid name: " + *l.name);
        return;
      }
    }
    if (*kind == MetricType::SUMMARY) {
      for (const auto& l : labels) {
        if (*l.name == "quantile") {
          errors.push_back("collected metric " + d.name + " has a label named \"quantile\"");
          return;
        }
      }
    }
    for (const auto& l : labels) {
      if (!isValidUtf8(*l.value)) {
        errors.push_back("collected metric " + d.name + " has a label " + *l.name +
                         " with a value that is not valid UTF-8");
        return;
      }
    }
    auto byLabelName = [](const LabelPair& a, const LabelPair& b) { return *a.name < *b.name; };
    if (!std::is_sorted(labels.begin(), labels.end(), byLabelName)) {
      std::stable_sort(labels.begin(), labels.end(), byLabelName);
    }
    key.assign(d.name);
    key += kSep;
    for (const auto& l : labels) {
      key += *l.name;
      key += kSep;
      key += *l.value;
      key += kSep;
    }
    if (!seenSeries.insert(XXH64(key.data(), key.size(), 0)).second) {
      errors.push_back("collected metric \"" + d.name + "\" { " +
                       (seriesText ? seriesText(s.metric) : std::string()) +
                       "} was collected before with the same name and label values");
      return;
    }
    it->second.metric.push_back(std::move(s.metric));
    lastDesc = &d;
    lastFamily = it;
  };

  runCollectors(collectors, process);

  Gathered out;
  out.families.reserve(byName.size());
  for (auto& [name, family] : byName) {  // std::map: byte-wise name order
    if (family.metric.empty()) continue;
    sortSeries(family.metric);
    out.families.push_back(std::move(family));
  }
  if (errors.size() == 1) {
    out.error = base::Error(errors[0]);
  } else if (errors.size() > 1) {
    std::string text = std::to_string(errors.size()) + " error(s) occurred:";
    for (const auto& e : errors) text += "\n* " + e;
    out.error = base::Error(std::move(text));
  }
  return out;
}

}  // namespace metrics
