// Any byte string must decode or fail cleanly; a decoded list holds only valid UTF-8 text and
// finite times.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "exporter/node_decoder.h"

namespace {

bool validUtf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || static_cast<std::size_t>(end - p) < n) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i] & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    p += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<exporter::ChefNodeStatus> list;
  base::Error err = exporter::decodeNodeList(std::string_view(reinterpret_cast<const char*>(data), size), list);
  if (err.failed() && err.text().empty()) std::abort();
  if (err.failed()) return 0;
  for (const auto& n : list) {
    if (!validUtf8(n.Name) || !validUtf8(n.ChefEnvironment) || !validUtf8(n.IP) || !validUtf8(n.Platform) ||
        !validUtf8(n.PlatformVersion) || !std::isfinite(n.OhaiTime)) {
      std::abort();
    }
  }
  return 0;
}
