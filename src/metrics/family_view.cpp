/*
 * Reads flat series into one reused message: the constructor sets one label per name and a counter
 * or gauge, and at(i) overwrites their values.
 */
#include "metrics/family_view.h"

namespace metrics {

FamilyView::FlatReader::FlatReader(const FamilyView& view) : flat_(*view.flat_) {
  for (const auto& name : view.labelNames_) scratch_.label.push_back({name, std::string()});
  if (view.type() == MetricType::COUNTER) {
    scratch_.counter = pb::Counter{0.0, std::nullopt};
  } else {
    scratch_.gauge = pb::Gauge{0.0};
  }
}

const Metric& FamilyView::FlatReader::at(size_t i) {
  size_t at = i * scratch_.label.size();
  // With k label names, series i uses ends[i*k] to ends[i*k+k-1]; with k = 2, series 1 starts at
  // ends[1].
  size_t begin = at == 0 ? 0 : flat_.ends[at - 1];
  for (auto& label : scratch_.label) {
    const size_t end = flat_.ends[at++];
    label.value->assign(flat_.chars, begin, end - begin);
    begin = end;
  }
  (scratch_.counter ? scratch_.counter->value : scratch_.gauge->value) = flat_.values[i];
  return scratch_;
}

}  // namespace metrics
