/*
 * Builds the shared, immutable snapshot of one published family, along one of two paths. In the
 * checked path, each series goes through a Checker, and the first family record it yields is kept.
 * In the flat path, series the caller vouches for are stored as they are, and only their identity
 * hashes are computed. Both paths end with a sorted identity list for holdsIdentity's binary
 * search. The accessors and seriesBytes check whether flat storage is present and use either it or
 * the family's own metric vector.
 */
#include "metrics/snapshot.h"

#include <algorithm>

#include "metrics/checks.h"

namespace metrics {
namespace {

// Flat series hold one value per variable label in label-name order, so the names are sorted to
// line up with those values.
std::vector<std::string> sortedNames(const Desc& desc) {
  std::vector<std::string> names = desc.variableLabels;
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::shared_ptr<const FamilySnapshot> FamilySnapshot::make(const Desc& desc, std::vector<Metric> series) {
  auto snapshot = std::make_shared<FamilySnapshot>(desc);
  Checker checker;
  checker.expectSeries(series.size());
  // Each sample points at the snapshot's own copy of the description, which lives as long as the
  // snapshot does.
  for (auto& m : series) checker.process(Sample{&snapshot->desc_, std::move(m)});
  snapshot->errors_ = std::move(checker.errors());
  checker.identities().forEach([&](uint64_t id) { snapshot->identities_.push_back(id); });
  std::sort(snapshot->identities_.begin(), snapshot->identities_.end());
  auto records = checker.finish();
  // No record means no series passed with a value of a known kind, so the family keeps its name
  // and help and has no type.
  if (records.empty()) {
    snapshot->family_.name = desc.name;
    snapshot->family_.help = desc.help;
  } else {
    snapshot->family_ = std::move(records.front().own);
  }
  return snapshot;
}

std::shared_ptr<const FamilySnapshot> FamilySnapshot::make(const Desc& desc, MetricType type, FlatSeries flat) {
  const size_t n = flat.values.size();
  auto snapshot = std::make_shared<FamilySnapshot>(desc);
  snapshot->family_.name = desc.name;
  snapshot->family_.help = desc.help;
  // An empty flat set leaves the type unset, as the checked path does when it makes no record.
  if (n > 0) snapshot->family_.type = type;
  snapshot->flat_ = std::move(flat);
  snapshot->flatNames_ = sortedNames(desc);
  const auto& names = snapshot->flatNames_;
  // Copies the series out through the flat view and rebuilds them through the checked path; this
  // flat snapshot is then dropped.
  if (desc.error.failed()) {
    // Not a family that gathering takes as it is: its series get the checks one by one.
    return make(desc, std::move(snapshot->copyFamily().metric));
  }
  // Valid label names in a valid description, valid values and distinct series: every check
  // passes, and only the identities are left to note.
  snapshot->identities_.reserve(n);
  const FlatSeries& kept = *snapshot->flat_;
  IdentityKey key;
  size_t begin = 0, at = 0;
  // `ends` holds one end offset into `chars` per label per series, and `begin` carries over from
  // one value to the next. For example, names {a,b}, chars "x1y2" and ends {1,2,3,4} give a=x, b=1
  // for the first series and a=y, b=2 for the second.
  for (size_t i = 0; i < n; ++i) {
    key.start(desc.name);
    for (const auto& name : names) {
      const size_t end = kept.ends[at++];
      key.add(name, std::string_view(kept.chars).substr(begin, end - begin));
      begin = end;
    }
    snapshot->identities_.push_back(key.hash());
  }
  std::sort(snapshot->identities_.begin(), snapshot->identities_.end());
  return snapshot;
}

size_t FamilySnapshot::size() const { return flat_ ? flat_->values.size() : family_.metric.size(); }

FamilyView FamilySnapshot::view() const {
  return flat_ ? FamilyView(family_, *flat_, flatNames_) : FamilyView(family_);
}

MetricFamily FamilySnapshot::copyFamily() const {
  MetricFamily out;
  out.name = family_.name;
  out.help = family_.help;
  out.type = family_.type;
  const FamilyView all = view();
  out.metric.reserve(all.size());
  all.forEachSeries([&](const Metric& m) { out.metric.push_back(m); });
  return out;
}

bool FamilySnapshot::holdsIdentity(uint64_t identity) const {
  return std::binary_search(identities_.begin(), identities_.end(), identity);
}

size_t FamilySnapshot::seriesBytes() const {
  size_t bytes = identities_.capacity() * sizeof(uint64_t);
  if (flat_) {
    return bytes + flat_->chars.capacity() + flat_->ends.capacity() * sizeof(size_t) +
           flat_->values.capacity() * sizeof(double);
  }
  // Counts a string's buffer and its terminator only when its capacity exceeds that of an empty
  // string, that is, when it holds heap storage.
  auto heap = [](const std::optional<std::string>& s) {
    return s && s->capacity() > std::string().capacity() ? s->capacity() + 1 : 0;
  };
  bytes += family_.metric.capacity() * sizeof(Metric);
  for (const auto& m : family_.metric) {
    bytes += m.label.capacity() * sizeof(LabelPair);
    for (const auto& l : m.label) bytes += heap(l.name) + heap(l.value);
  }
  return bytes;
}

}  // namespace metrics
