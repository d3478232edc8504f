#pragma once
// A family published whole. It is checked and put in exposition order once, when it is made,
// and is then shared unchanged by every gathering that takes it. What the layers above derive
// from it is made on first use and kept with it, so it goes when the last gathering lets the
// snapshot go.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/collector.h"
#include "metrics/memo.h"

namespace metrics {

// One failed consistency check. A duplicate series is quoted in a form that only the exposition
// layer renders, so such an error keeps the series and gets its full text when it is reported.
struct CheckError {
  std::string text;                 // the whole text; for a duplicate, the family's name
  std::optional<Metric> duplicate;  // set for a duplicate series
};

// The series of a gauge or counter family whose only labels are its variable ones, held flat:
// a large fleet is one such family, and a message per series would cost it several times the
// bytes of its label values.
struct FlatSeries {
  std::string chars;          // every label value, one after the other
  std::vector<size_t> ends;   // the end of each value in `chars`, one per label name per series
  std::vector<double> values;  // one per series
};

class FamilySnapshot {
 public:
  // Checks `series` as a gathering checks the samples of one collector, in the order given, and
  // orders those that pass.
  static std::shared_ptr<const FamilySnapshot> make(const Desc& desc, std::vector<Metric> series);
  // `type` is GAUGE or COUNTER and `desc` has no constant labels; each series of `flat` has a
  // value per variable label of `desc`, in label-name order, each valid UTF-8, and the series are distinct and in exposition order.
  static std::shared_ptr<const FamilySnapshot> make(const Desc& desc, MetricType type, FlatSeries flat);

  const Desc& desc() const { return desc_; }
  // The family's name and help, and its type unless no series had a value of a known kind (so
  // that no family record was made). Its series are read through a SeriesView.
  const MetricFamily& header() const { return family_; }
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

  FamilySnapshot(const Desc& desc) : desc_(desc) {}  // use make()

 private:
  friend class SeriesView;

  Desc desc_;
  MetricFamily family_;  // the series too, unless they are flat
  std::optional<FlatSeries> flat_;
  std::vector<CheckError> errors_;
  std::vector<uint64_t> identities_;  // sorted
  mutable Memo derived_;
};

// Series one at a time, in order, as messages: those of a snapshot held flat are built one by
// one in a single scratch series, whose strings keep their room from one to the next.
class SeriesView {
 public:
  explicit SeriesView(std::span<const Metric> all) : all_(all) {}
  explicit SeriesView(const FamilySnapshot& snapshot);
  SeriesView(const SeriesView&) = delete;
  SeriesView& operator=(const SeriesView&) = delete;

  size_t size() const { return flat_ ? flat_->values.size() : all_.size(); }
  // Valid until the next call.
  const Metric& operator[](size_t i) const;

 private:
  std::span<const Metric> all_;
  const FlatSeries* flat_ = nullptr;
  size_t width_ = 0;
  mutable Metric scratch_;
};

}  // namespace metrics
