#pragma once
// A family published whole. It is checked and put in exposition order once, when it is made,
// and is then shared unchanged by every gathering that takes it. What the layers above derive
// from it is made on first use and kept with it, so it goes when the last gathering lets the
// snapshot go.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/collector.h"
#include "metrics/family_view.h"
#include "metrics/memo.h"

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
  // `type` is GAUGE or COUNTER and `desc` has no constant labels; each series of `flat` has a
  // value per variable label of `desc`, in label-name order, each valid UTF-8, and the series are distinct and in
  // exposition order.
  static std::shared_ptr<const FamilySnapshot> make(const Desc& desc, MetricType type, FlatSeries flat);

  const Desc& desc() const { return desc_; }
  // The family's name and help, its type unless no series had a value of a known kind (so that
  // no family record was made), and its series in exposition order.
  FamilyView view() const;
  std::optional<MetricType> type() const { return family_.type; }
  size_t size() const;  // series that passed
  // A copy of the whole family, every series in exposition order.
  MetricFamily copyFamily() const;
  const std::vector<CheckError>& errors() const { return errors_; }
  // Whether one of its series has this identity (the hash of the duplicate check).
  bool holdsIdentity(uint64_t identity) const;
  // What its series and their strings hold, in bytes, beside the snapshot itself.
  size_t seriesBytes() const;

  // What `make()` yields for this snapshot under `key`, made by the first caller; later callers,
  // concurrent ones included, get the same object.
  template <class T, class Make>
  const T& derived(const MemoKey<T>& key, Make&& make) const {
    return derived_.get(key, std::forward<Make>(make));
  }

  explicit FamilySnapshot(const Desc& desc) : desc_(desc) {}  // use make()

 private:
  Desc desc_;
  MetricFamily family_;  // the series too, unless they are flat
  std::optional<FlatSeries> flat_;
  std::vector<std::string> flatNames_;  // the label names of flat series, in label-name order
  std::vector<CheckError> errors_;
  std::vector<uint64_t> identities_;  // sorted
  mutable Memo derived_;
};

}  // namespace metrics
