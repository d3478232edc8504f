// The /proc readers on arbitrary file contents: a kernel of another version, or a broken one,
// must never crash a scrape.
#include <cstdint>
#include <string_view>

#include "collectors/proc_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)collectors::parseProcStat(text);
  (void)collectors::parseBootTime(text);
  (void)collectors::parseLimits(text);
  return 0;
}
