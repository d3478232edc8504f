#pragma once
// Validity rules for metric names, label names and label values.

#include <string_view>

namespace metrics {

// Not empty; ASCII letters, digits, '_' and ':'; not beginning with a digit.
bool isValidMetricName(std::string_view name);
// Not empty; ASCII letters, digits and '_'; not beginning with a digit nor with "__".
bool isValidLabelName(std::string_view name);

}  // namespace metrics
