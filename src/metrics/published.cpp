#include "metrics/published.h"

#include <algorithm>
#include <numeric>
#include <span>
#include <utility>

#include "base/utf8.h"
#include "metrics/names.h"

namespace metrics {

PublishedFamily::PublishedFamily(MetricType type, std::string name, std::string help,
                                 std::vector<std::string> labelNames)
    : type_(type), desc_(std::move(name), std::move(help), std::move(labelNames)) {
  byName_.resize(desc_.variableLabels.size());
  std::iota(byName_.begin(), byName_.end(), 0);
  std::sort(byName_.begin(), byName_.end(),
            [&](size_t a, size_t b) { return desc_.variableLabels[a] < desc_.variableLabels[b]; });
  current_ = FamilySnapshot::make(desc_, type_, {});
}

base::Error PublishedFamily::Set::set(std::span<const std::string_view> values, double value) {
  const auto& names = family_->desc_.variableLabels;
  if (values.size() != names.size()) {
    return base::Error("inconsistent label cardinality: expected " + std::to_string(names.size()) +
                       " label values but got " + std::to_string(values.size()));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (!base::isValidUtf8(values[i])) {
      return base::Error("label " + names[i] + ": value \"" + std::string(values[i]) + "\" is not valid UTF-8");
    }
  }
  for (size_t i : family_->byName_) {
    rows_.chars.append(values[i]);
    rows_.ends.push_back(rows_.chars.size());
  }
  rows_.values.push_back(value);
  return {};
}

void PublishedFamily::Set::reserve(size_t n, size_t chars) {
  rows_.chars.reserve(chars);
  rows_.ends.reserve(n * family_->byName_.size());
  rows_.values.reserve(n);
}

namespace {

// The first sixteen bytes of a text as two numbers that order as the texts do where they differ,
// with zero bytes in place of any missing: equal numbers leave the order to the whole texts.
// Host names share their first bytes, so eight would leave most of the order to the texts.
std::pair<uint64_t, uint64_t> prefixKey(std::string_view s) {
  auto word = [&](size_t from) {
    uint64_t w = 0;
    for (size_t i = from; i < from + 8; ++i) w = w << 8 | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
    return w;
  };
  return {word(0), word(8)};
}

}  // namespace

void PublishedFamily::publish(Set&& set) {
  const FlatSeries& in = set.rows_;
  const size_t width = byName_.size();
  const size_t n = in.values.size();
  auto value = [&](size_t at) {
    const size_t begin = at == 0 ? 0 : in.ends[at - 1];
    return std::string_view(in.chars).substr(begin, in.ends[at] - begin);
  };
  auto compare = [&](size_t a, size_t b) {
    for (size_t j = 0; j < width; ++j) {
      if (int c = value(a * width + j).compare(value(b * width + j))) return c;
    }
    return 0;
  };
  // In exposition order, equal label sets next to each other in the order they were set; the
  // last of each run is the one kept.
  struct Row {
    std::pair<uint64_t, uint64_t> key;
    size_t index;
  };
  std::vector<Row> order(n);
  for (size_t i = 0; i < n; ++i)
    order[i] = {width == 0 ? std::pair<uint64_t, uint64_t>() : prefixKey(value(i * width)), i};
  std::sort(order.begin(), order.end(), [&](const Row& a, const Row& b) {
    if (a.key != b.key) return a.key < b.key;
    int c = compare(a.index, b.index);
    return c != 0 ? c < 0 : a.index < b.index;
  });
  FlatSeries out;
  out.chars.reserve(in.chars.size());
  out.ends.reserve(in.ends.size());
  out.values.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const size_t i = order[k].index;
    if (k + 1 < n && order[k].key == order[k + 1].key && compare(i, order[k + 1].index) == 0) {
      continue;  // a later one wins
    }
    for (size_t j = 0; j < width; ++j) {
      out.chars.append(value(i * width + j));
      out.ends.push_back(out.chars.size());
    }
    out.values.push_back(in.values[i]);
  }
  set = emptySet();
  auto next = FamilySnapshot::make(desc_, type_, std::move(out));
  {
    std::lock_guard lock(mu_);
    current_.swap(next);
  }
  // The previous set is freed here, outside the lock, unless a gathering still holds it.
}

void PublishedFamily::reset() { publish(emptySet()); }

size_t PublishedFamily::size() const { return published()->size(); }

void PublishedFamily::describe(const DescSink& out) const { out(desc_); }

void PublishedFamily::collect(const SampleSink& out) const {
  auto snapshot = published();
  snapshot->view().forEachSeries([&](const Metric& m) { out(Sample{&desc_, m}); });
}

std::shared_ptr<const FamilySnapshot> PublishedFamily::published() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace metrics
