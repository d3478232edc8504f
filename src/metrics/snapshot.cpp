#include "metrics/snapshot.h"

#include <algorithm>

#include "metrics/checks.h"

namespace metrics {

std::shared_ptr<const FamilySnapshot> FamilySnapshot::make(const Desc& desc, std::vector<Metric> series) {
  auto snapshot = std::make_shared<FamilySnapshot>(desc);
  Checker checker;
  checker.expectSeries(series.size());
  for (auto& m : series) checker.process(Sample{&snapshot->desc_, std::move(m)});
  snapshot->errors_ = std::move(checker.errors());
  checker.identities().forEach([&](uint64_t id) { snapshot->identities_.push_back(id); });
  std::sort(snapshot->identities_.begin(), snapshot->identities_.end());
  auto records = checker.finish();
  if (records.empty()) {
    snapshot->family_.name = desc.name;
    snapshot->family_.help = desc.help;
  } else {
    snapshot->family_ = std::move(records.front().own);
  }
  return snapshot;
}

bool FamilySnapshot::holdsIdentity(uint64_t identity) const {
  return std::binary_search(identities_.begin(), identities_.end(), identity);
}

}  // namespace metrics
