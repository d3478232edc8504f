#pragma once
// The proto2 wire encoding of the metrics schema: set fields only, in field-number order.

#include <cstdint>
#include <string>

#include "metrics/model.h"
#include "metrics/snapshot.h"

namespace exposition {

// Appends the encoded message, without a length prefix.
void appendWire(std::string& out, const metrics::pb::MetricFamily& family);
// The same for the family's name, help and type from `header` and its series from `series`.
void appendWire(std::string& out, const metrics::pb::MetricFamily& header, const metrics::SeriesView& series);

// Appends `v` as a base-128 varint, low group first.
void appendVarint(std::string& out, uint64_t v);

}  // namespace exposition
