/*
 * Checks metric and label names byte by byte against ASCII-only rules, so any non-ASCII byte makes
 * a name invalid.
 */
#include "metrics/names.h"

namespace metrics {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isValidMetricName(std::string_view name) {
  if (name.empty() || isDigit(name[0])) return false;
  for (char c : name) {
    if (!isAsciiLetter(c) && !isDigit(c) && c != '_' && c != ':') return false;
  }
  return true;
}

bool isValidLabelName(std::string_view name) {
  // A lone "_" passes, but "__x" fails.
  if (name.empty() || isDigit(name[0]) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!isAsciiLetter(c) && !isDigit(c) && c != '_') return false;
  }
  return true;
}

}  // namespace metrics
