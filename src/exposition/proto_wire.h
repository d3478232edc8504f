#pragma once
// The proto2 wire encoding of the metrics schema: set fields only, in field-number order.

#include <cstdint>
#include <string>

#include "metrics/family_view.h"

namespace exposition {

// Appends the encoded message, without a length prefix.
void appendWire(std::string& out, const metrics::FamilyView& family);

// Appends `v` as a base-128 varint, low group first.
void appendVarint(std::string& out, uint64_t v);

}  // namespace exposition
