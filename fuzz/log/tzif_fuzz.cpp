// Zone files and TZ rule strings as found on disk, damaged ones included: loading one and
// formatting times in it must never crash or overflow.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "log/internal/posix_rule.h"
#include "log/zone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto zone = logging::Zone::fromTzif(bytes); zone.ok()) {
    for (int64_t t : {INT64_MIN, int64_t{-1} << 40, int64_t{0}, int64_t{1797384124}, int64_t{1} << 40, INT64_MAX}) {
      (void)logging::formatPrefix(t, zone.value());
    }
  }
  (void)logging::internal::PosixRule::parse(bytes);
  return 0;
}
