#pragma once
// A family published whole. It is checked and put in exposition order once, when it is made,
// and is then shared unchanged by every gathering that takes it. What the layers above derive
// from it (its renderings, their deflate data) is made on first use and kept with it, so it goes
// when the last gathering lets the snapshot go.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/collector.h"

namespace metrics {

// One failed consistency check. A duplicate series is quoted in a form that only the exposition
// layer renders, so such an error keeps the series and gets its full text when it is reported.
struct CheckError {
  std::string text;                 // the whole text; for a duplicate, the family's name
  std::optional<Metric> duplicate;  // set for a duplicate series
};

class FamilySnapshot {
 public:
  // Checks `series` as a gathering checks the samples of one collector, in the order given, and
  // orders those that pass.
  static std::shared_ptr<const FamilySnapshot> make(const Desc& desc, std::vector<Metric> series);

  const Desc& desc() const { return desc_; }
  // The series that passed, in exposition order. `type` is unset when no series had a value of a
  // known kind, so that no family record was made.
  const MetricFamily& family() const { return family_; }
  const std::vector<CheckError>& errors() const { return errors_; }
  // Whether one of its series has this identity (the hash of the duplicate check).
  bool holdsIdentity(uint64_t identity) const;

  // Slots of what is derived from the snapshot, one per product: the rendering in each of the
  // four formats, and the deflate data of each of them.
  static constexpr size_t kRenderingSlot = 0;
  static constexpr size_t kDeflatedSlot = 4;
  static constexpr size_t kDerivedSlots = 8;

  // What `make()` yields for this snapshot in `slot`, made by the first caller; later callers,
  // concurrent ones included, get the same object.
  template <class T, class Make>
  const T& derived(size_t slot, Make&& make) const {
    std::call_once(once_[slot], [&] { derived_[slot] = std::make_shared<const T>(make()); });
    return *static_cast<const T*>(derived_[slot].get());
  }

  FamilySnapshot(const Desc& desc) : desc_(desc) {}  // use make()

 private:
  Desc desc_;
  MetricFamily family_;
  std::vector<CheckError> errors_;
  std::vector<uint64_t> identities_;  // sorted
  mutable std::array<std::once_flag, kDerivedSlots> once_;
  mutable std::array<std::shared_ptr<const void>, kDerivedSlots> derived_;
};

}  // namespace metrics
