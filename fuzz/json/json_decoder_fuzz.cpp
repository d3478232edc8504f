// Any byte string must decode or fail cleanly; a decoded list holds only valid UTF-8 text and
// finite times; fed in pieces it gives what the whole gives, and keeps nothing it no longer needs
// once the text is sure to fail.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/node_decoder.h"

namespace {

bool validUtf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    std::size_t n = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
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

bool sameRecords(const std::vector<exporter::ChefNodeStatus>& a, const std::vector<exporter::ChefNodeStatus>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    bool sameTime = x.OhaiTime == y.OhaiTime && std::signbit(x.OhaiTime) == std::signbit(y.OhaiTime);
    if (x.Name != y.Name || x.ChefEnvironment != y.ChefEnvironment || x.IP != y.IP || !sameTime ||
        x.Platform != y.Platform || x.PlatformVersion != y.PlatformVersion) {
      return false;
    }
  }
  return true;
}

// The text arriving in three pieces, cut where its first two bytes say, with what is used up let
// go: the same verdict and records as the whole text, and no room kept for records on a failure.
// Once the decoder has seen all of a text that can only fail by a type mismatch, it has used all
// of it up. `after` bytes follow the text and no finish comes: they make the text fail at the
// latest on their first byte, so from the feed that holds them on everything is used up.
void decodeInPieces(std::string_view text, const base::Error& wholeErr,
                    const std::vector<exporter::ChefNodeStatus>& whole) {
  std::size_t first = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % (text.size() + 1);
  std::size_t second =
      text.size() < 2 ? text.size() : first + static_cast<unsigned char>(text[1]) % (text.size() - first + 1);
  std::vector<exporter::ChefNodeStatus> list;
  exporter::NodeListDecoder decoder(list, 2);
  std::string held(text.substr(0, first));
  held.erase(0, decoder.feed(held));
  held.append(text.substr(first, second - first));
  held.erase(0, decoder.feed(held));
  held.append(text.substr(second));
  if (wholeErr.text().starts_with("json: cannot unmarshal")) {
    held.erase(0, decoder.feed(held));
    if (!held.empty()) std::abort();
  }
  base::Error err = decoder.finish(held);
  if (err.failed() != wholeErr.failed() || err.text() != wholeErr.text()) std::abort();
  if (!err.failed() && !sameRecords(list, whole)) std::abort();
  if (err.failed() && list.capacity() != 0) std::abort();
}

// The text, then bytes that fault wherever they come, fed in two pieces and never finished: the
// feed that holds the fault and a byte after it uses up everything.
void drainAfterFault(std::string_view text) {
  std::string faulty(text);
  faulty += "\x01\x01";
  std::vector<exporter::ChefNodeStatus> whole;
  const base::Error wholeErr = exporter::decodeNodeList(faulty, whole);
  std::vector<exporter::ChefNodeStatus> list;
  exporter::NodeListDecoder decoder(list, 2);
  std::string held(text.substr(0, text.size() / 2));
  held.erase(0, decoder.feed(held));
  held.append(faulty, text.size() / 2);
  if (decoder.feed(held) != held.size()) std::abort();
  if (list.capacity() != 0) std::abort();
  if (decoder.finish({}).text() != wholeErr.text()) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<exporter::ChefNodeStatus> list;
  base::Error err = exporter::decodeNodeList(text, list);
  decodeInPieces(text, err, list);
  drainAfterFault(text);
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
