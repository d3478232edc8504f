/*
 * Runs the checks of one gathering and assembles its families. process validates each sample
 * against the record of its name and drops repeated series. take holds a published snapshot whole
 * until another source shares or shadows its name, when untake turns it back into assembled
 * series. Repeats are found by XXH64 identities, held in seen_ for assembled series and inside
 * each snapshot in taken_. finish comes last.
 */
#include "metrics/checks.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include <xxhash.h>

#include "base/utf8.h"
#include "metrics/names.h"

namespace metrics {
namespace {

// 0xFF never occurs in valid UTF-8, and process checks label values for UTF-8 before hashing, so
// the separator cannot be confused with a byte of a value.
constexpr char kSep = '\xff';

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

// With equal label counts, values are compared position by position, then timestamps. A series
// with a timestamp sorts before one without, and two without compare equal. Label values must be
// set.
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

// The name of a summary or histogram family that `name` would shadow with one of its own sample
// names, or of a family that a new summary or histogram `name` would shadow.
std::string collision(const std::map<std::string_view, Checker::Family>& byName, std::string_view name,
                      MetricType type) {
  auto suffixes = [](MetricType t) -> std::span<const std::string_view> {
    static constexpr std::string_view all[] = {"_count", "_sum", "_bucket"};
    if (t == MetricType::HISTOGRAM) return all;
    if (t == MetricType::SUMMARY) return std::span(all, 2);
    return {};
  };
  for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
    // For example, "rpc_count" is refused when a SUMMARY "rpc" is recorded, but "rpc_bucket" is
    // not, since a summary owns no _bucket samples.
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    auto base = byName.find(name.substr(0, name.size() - suffix.size()));
    if (base == byName.end()) continue;
    for (std::string_view own : suffixes(base->second.type)) {
      if (own == suffix) {
        return "collected metric named " + std::string(name) + " collides with previously collected " +
               typeName(base->second.type) + " named " + std::string(base->second.name);
      }
    }
  }
  // The other direction: a new SUMMARY "rpc" is refused when "rpc_count" or "rpc_sum" is already
  // recorded.
  for (std::string_view suffix : suffixes(type)) {
    std::string shadowed = std::string(name) + std::string(suffix);
    if (byName.count(shadowed)) {
      return std::string("collected ") + typeName(type) + " named " + std::string(name) +
             " collides with previously collected metric named " + shadowed;
    }
  }
  return {};
}

}  // namespace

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

void IdentitySet::reserve(size_t n) {
  // The table size is the smallest power of two, at least 64, that is at least 2n; for example, n
  // = 33 gives 128. A table already that large is left alone.
  size_t want = 64;
  while (want < 2 * n) want *= 2;
  if (want <= slots_.size()) return;
  std::vector<uint64_t> old = std::exchange(slots_, std::vector<uint64_t>(want, 0));
  for (uint64_t s : old) {
    if (s == 0) continue;
    size_t i = s & (slots_.size() - 1);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = s;
  }
}

bool IdentitySet::insert(uint64_t identity) {
  // Zero marks an empty slot, so it is tracked by a flag; the insert returns true only for the
  // first 0.
  if (identity == 0) return !std::exchange(hasZero_, true);
  // The table grows before adding so at least half the slots stay empty and the probe below always
  // finds one.
  if (2 * (size_ + 1) > slots_.size()) reserve(size_ + 1);
  // XXH64 output is well mixed: its low bits serve as the slot.
  size_t i = identity & (slots_.size() - 1);
  while (slots_[i] != 0) {
    if (slots_[i] == identity) return false;
    i = (i + 1) & (slots_.size() - 1);
  }
  slots_[i] = identity;
  ++size_;
  return true;
}

void IdentityKey::start(std::string_view name) {
  key_.assign(name);
  key_ += kSep;
}

void IdentityKey::add(std::string_view label, std::string_view value) {
  key_.append(label);
  key_ += kSep;
  key_.append(value);
  key_ += kSep;
}

uint64_t IdentityKey::hash() const { return XXH64(key_.data(), key_.size(), 0); }

// Labels must already be in label-name order, as process sorts them, or one series could hash to
// two identities.
uint64_t Checker::identity(std::string_view name, const std::vector<LabelPair>& labels) {
  key_.start(name);
  for (const auto& l : labels) key_.add(*l.name, *l.value);
  return key_.hash();
}

bool Checker::seenBefore(uint64_t identity) {
  // Assembled series are in seen_, but a taken family's series are not, so every taken snapshot is
  // asked too. A new identity stays in seen_ even when a snapshot holds it.
  if (!seen_.insert(identity)) return true;
  for (const FamilySnapshot* t : taken_) {
    if (t->holdsIdentity(identity)) return true;
  }
  return false;
}

void Checker::untake(Family& f) {
  // From here the family counts as assembled: finish sorts its series, and seenBefore stops asking
  // the snapshot. Its name and help still point into the snapshot, which kept_ keeps alive.
  const FamilyView taken = f.taken->view();
  f.own.metric.reserve(taken.size());
  taken.forEachSeries([&](const Metric& m) { f.own.metric.push_back(m); });
  for (const auto& m : f.own.metric) seen_.insert(identity(f.name, m.label));
  std::erase(taken_, f.taken.get());
  f.taken.reset();
}

void Checker::take(std::shared_ptr<const FamilySnapshot> snapshot) {
  // The snapshot is kept first, so the name and help of any record made from it stay valid
  // whichever branch follows.
  kept_.push_back(snapshot);
  errors_.insert(errors_.end(), snapshot->errors().begin(), snapshot->errors().end());
  const auto type = snapshot->type();
  if (!type) return;  // no series made a record: nothing is left to bind or show
  const Desc& d = snapshot->desc();
  // A shared or shadowing name sends a copy of each series through process, so the same checks
  // apply. If the clashing family was taken, the first of those series untakes it.
  if (families_.count(d.name) || !collision(families_, d.name, *type).empty()) {
    snapshot->view().forEachSeries([&](const Metric& m) { process(Sample{&snapshot->desc(), m}); });
    return;
  }
  taken_.push_back(snapshot.get());
  families_.emplace(d.name, Family{d.name, &d.help, *type, std::move(snapshot), {}});
}

void Checker::process(Sample&& s) {
  if (!s.desc) {
    fail("collected a sample without a definition");
    return;
  }
  const Desc& d = *s.desc;
  if (d.error.failed()) {
    fail(d.error.text());
    return;
  }
  auto kind = sampleType(s.metric);

  // Samples of one family mostly come one after the other.
  Family* family = &d == lastDesc_ ? lastFamily_ : nullptr;
  if (!family) {
    auto it = families_.find(d.name);
    if (it != families_.end()) family = &it->second;
  }
  if (family) {
    if (*family->help != d.help) {
      fail("collected metric " + d.name + " has help \"" + d.help + "\" but should have \"" + *family->help + "\"");
      return;
    }
    if (kind != family->type) {
      fail("collected metric " + d.name + " should be a " + typeName(family->type));
      return;
    }
    // The first sample that joins a taken family turns it back into assembled series, so they are
    // checked together with this one.
    if (family->taken) untake(*family);
  } else {
    if (!kind) {
      fail("error collecting metric " + d.name + ": no value of a known kind");
      return;
    }
    if (auto clash = collision(families_, d.name, *kind); !clash.empty()) {
      fail(std::move(clash));
      return;
    }
    // Stays in the result only if a series joins it.
    family = &families_.emplace(d.name, Family{d.name, &d.help, *kind, nullptr, {}}).first->second;
    seen_.reserve(expected_);
    family->own.metric.reserve(std::exchange(expected_, 0));
  }

  auto& labels = s.metric.label;
  for (auto& l : labels) {  // an unset field reads as the empty text
    if (!l.name) l.name.emplace();
    if (!l.value) l.value.emplace();
  }
  // The checks run one class at a time, in this order, each over the pairs as the collector
  // gave them; the series is then kept, and hashed, in label-name order.
  for (size_t i = 1; i < labels.size(); ++i) {
    // Only neighbours are compared, so a duplicate is found when pairs arrive grouped by name, as
    // Sample's label-name order requires.
    if (*labels[i - 1].name == *labels[i].name) {
      fail("collected metric " + d.name + " has two or more labels with the same name: " + *labels[i].name);
      return;
    }
  }
  for (const auto& l : labels) {
    if (!isValidLabelName(*l.name)) {
      fail("collected metric " + d.name + " has a label with an invalid name: " + *l.name);
      return;
    }
  }
  if (*kind == MetricType::SUMMARY) {
    for (const auto& l : labels) {
      if (*l.name == "quantile") {
        fail("collected metric " + d.name + " has a label named \"quantile\"");
        return;
      }
    }
  }
  for (const auto& l : labels) {
    if (!base::isValidUtf8(*l.value)) {
      fail("collected metric " + d.name + " has a label " + *l.name + " with a value that is not valid UTF-8");
      return;
    }
  }
  auto byLabelName = [](const LabelPair& a, const LabelPair& b) { return *a.name < *b.name; };
  if (!std::is_sorted(labels.begin(), labels.end(), byLabelName)) {
    std::stable_sort(labels.begin(), labels.end(), byLabelName);
  }
  if (seenBefore(identity(d.name, labels))) {
    // A repeated series is recorded with the family name and the series itself instead of a
    // message text.
    errors_.push_back({d.name, std::move(s.metric)});
    return;
  }
  family->own.metric.push_back(std::move(s.metric));
  lastDesc_ = &d;
  lastFamily_ = family;
}

std::vector<Checker::Family> Checker::finish() {
  std::vector<Family> out;
  out.reserve(families_.size());
  for (auto& [name, f] : families_) {  // std::map: byte-wise name order
    if (!f.taken) {
      sortSeries(f.own.metric);
      f.own.name = std::string(f.name);
      f.own.help = *f.help;
      f.own.type = f.type;
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace metrics
