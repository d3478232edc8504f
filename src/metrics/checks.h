#pragma once
// The consistency checks of one gathering: samples are checked one by one as they arrive and
// published families are taken whole, with the verdict they carry. Used by the registry and by
// snapshots, which run the same checks once when they are made.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/collector.h"
#include "metrics/snapshot.h"

namespace metrics {

// A set of series identities: open addressing in one array, since a published family of a large
// fleet puts every one of its series in it.
class IdentitySet {
 public:
  // False when `identity` was in the set already.
  bool insert(uint64_t identity);
  void reserve(size_t n);
  template <class F>
  void forEach(F&& f) const {
    if (hasZero_) f(uint64_t{0});
    for (uint64_t s : slots_) {
      if (s != 0) f(s);
    }
  }

 private:
  std::vector<uint64_t> slots_;  // 0 marks an empty slot; the identity 0 is held apart
  size_t size_ = 0;
  bool hasZero_ = false;
};

// The key a series identity hashes: the family name, then the label pairs in label-name order,
// each followed by the byte 255. Its room is kept from one key to the next.
class IdentityKey {
 public:
  void start(std::string_view name);
  void add(std::string_view label, std::string_view value);
  uint64_t hash() const;  // XXH64, seed 0

 private:
  std::string key_;
};

class Checker {
 public:
  // One family record of the gathering.
  struct Family {
    std::string_view name;  // into a desc or snapshot that outlives the gathering
    const std::string* help;
    MetricType type;
    std::shared_ptr<const FamilySnapshot> taken;  // published and taken whole
    MetricFamily own;                             // assembled from samples
  };

  // Room for this many series in the first family assembled, when they are known to come.
  void expectSeries(size_t n) { expected_ = n; }
  // Checks one sample; a failure is recorded and the sample dropped.
  void process(Sample&& s);
  // Takes a published family as if its series were processed here, one after the other, now:
  // whole, with its own verdict, when nothing else in this gathering shares or shadows its name;
  // otherwise series by series.
  void take(std::shared_ptr<const FamilySnapshot> snapshot);

  // Ends the checks: every family record in name order, the series of assembled ones ordered.
  std::vector<Family> finish();
  std::vector<CheckError>& errors() { return errors_; }
  const IdentitySet& identities() const { return seen_; }

 private:
  void fail(std::string text) { errors_.push_back({std::move(text), std::nullopt}); }
  // A taken family that another source turns out to share: its series join the assembled ones.
  void untake(Family& f);
  bool seenBefore(uint64_t identity);
  uint64_t identity(std::string_view name, const std::vector<LabelPair>& labels);

  std::map<std::string_view, Family> families_;
  std::vector<const FamilySnapshot*> taken_;
  // Every snapshot met, which the records' names and help texts point into.
  std::vector<std::shared_ptr<const FamilySnapshot>> kept_;
  IdentitySet seen_;
  std::vector<CheckError> errors_;
  IdentityKey key_;
  size_t expected_ = 0;
  const Desc* lastDesc_ = nullptr;
  Family* lastFamily_ = nullptr;
};

// Orders series by label count, then label values position by position, byte-wise.
void sortSeries(std::vector<Metric>& series);

}  // namespace metrics
