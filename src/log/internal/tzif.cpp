/*
 * Decodes a TZif file into a Tzif and answers which local type applies at a Unix time. parseTzif
 * reads the header, skips the 32-bit block when a 64-bit one follows, checks every count against
 * the bytes left before reading, then fills the transitions, their type indices and the local
 * types, and last parses the footer rule. Tzif::at searches the transition table and hands times
 * after the last transition to the footer rule when there is one.
 */
#include "log/internal/tzif.h"

#include <algorithm>

namespace logging::internal {
namespace {

// Big-endian reader with no bounds checks of its own: readHeader and parseTzif compare left() with
// the bytes needed before any be or skip.
class Bytes {
 public:
  explicit Bytes(std::string_view d) : d_(d) {}
  size_t left() const { return d_.size() - pos_; }
  size_t pos() const { return pos_; }
  void skip(size_t n) { pos_ += n; }
  uint64_t be(int width) {
    uint64_t v = 0;
    // Example: bytes 00 00 0E 10 with width 4 give 3600.
    for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(d_[pos_++]);
    return v;
  }
  std::string_view rest() const { return d_.substr(pos_); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

  // Bytes of the data block after a header: a time and a type index per transition, six per local
  // type (offset, daylight flag, name index), the name characters, a time and a 4-byte correction
  // per leap second, and one byte per indicator.
  size_t blockSize(size_t timeSize) const {
    return size_t{timecnt} * (timeSize + 1) + size_t{typecnt} * 6 + charcnt + size_t{leapcnt} * (timeSize + 4) +
           isstdcnt + isutcnt;
  }
};

std::optional<Header> readHeader(Bytes& in) {
  // 44 bytes: the magic, a version byte, 15 reserved bytes and six 4-byte counts.
  if (in.left() < 44 || in.rest().substr(0, 4) != "TZif") return std::nullopt;
  in.skip(4);
  Header h;
  h.version = static_cast<char>(in.be(1));
  // A zero byte marks a file with only the 32-bit block; otherwise the version must be '2' to '4'.
  if (h.version != 0 && (h.version < '2' || h.version > '4')) return std::nullopt;
  in.skip(15);
  h.isutcnt = static_cast<uint32_t>(in.be(4));
  h.isstdcnt = static_cast<uint32_t>(in.be(4));
  h.leapcnt = static_cast<uint32_t>(in.be(4));
  h.timecnt = static_cast<uint32_t>(in.be(4));
  h.typecnt = static_cast<uint32_t>(in.be(4));
  h.charcnt = static_cast<uint32_t>(in.be(4));
  return h;
}

base::Error malformed() { return base::Error("malformed zone file"); }

}  // namespace

base::Result<Tzif> parseTzif(std::string_view bytes) {
  Bytes in(bytes);
  auto header = readHeader(in);
  if (!header) return malformed();
  size_t timeSize = 4;
  if (header->version != 0) {
    // The first block serves readers of version 1 only; the 64-bit block after it is complete.
    if (in.left() < header->blockSize(4)) return malformed();
    in.skip(header->blockSize(4));
    header = readHeader(in);
    if (!header) return malformed();
    timeSize = 8;
  }
  const Header& h = *header;
  // Type indices are single bytes, hence at most 256 types; indicator counts must be 0 or typecnt;
  // and the whole block must be present, which covers every read below.
  if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt == 0 || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) ||
      (h.isutcnt != 0 && h.isutcnt != h.typecnt) || in.left() < h.blockSize(timeSize)) {
    return malformed();
  }

  Tzif zone;
  zone.transitions.reserve(h.timecnt);
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    const uint64_t raw = in.be(static_cast<int>(timeSize));
    // 32-bit times are sign-extended, so 0xFFFFFFFF becomes -1.
    const int64_t t = timeSize == 4 ? int64_t{static_cast<int32_t>(raw)} : static_cast<int64_t>(raw);
    // Times must strictly ascend, which the binary search in at relies on.
    if (!zone.transitions.empty() && t <= zone.transitions.back()) return malformed();
    zone.transitions.push_back(t);
  }
  zone.transitionType.reserve(h.timecnt);
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    const auto type = static_cast<uint8_t>(in.be(1));
    if (type >= h.typecnt) return malformed();
    zone.transitionType.push_back(type);
  }
  zone.types.reserve(h.typecnt);
  for (uint32_t i = 0; i < h.typecnt; ++i) {
    const auto utoff = static_cast<int32_t>(static_cast<uint32_t>(in.be(4)));
    const auto isdst = in.be(1);
    const auto desigidx = in.be(1);
    // isdst must be 0 or 1 and the name index must fall inside the characters.
    if (utoff == INT32_MIN || isdst > 1 || desigidx >= h.charcnt) return malformed();
    zone.types.push_back({utoff, isdst == 1});
  }
  in.skip(h.charcnt + size_t{h.leapcnt} * (timeSize + 4) + h.isstdcnt + h.isutcnt);

  const auto firstStandard =
      std::find_if(zone.types.begin(), zone.types.end(), [](const LocalType& t) { return !t.isdst; });
  // Times before the first transition take the first standard type, or type 0 when every type is
  // daylight time.
  zone.beforeFirst = firstStandard != zone.types.end() ? *firstStandard : zone.types.front();

  if (timeSize == 8) {
    // The footer: a newline, a POSIX TZ rule (possibly empty), a newline.
    const std::string_view rest = in.rest();
    // Searching from 1 skips the opening newline.
    const size_t close = rest.find('\n', 1);
    if (rest.empty() || rest.front() != '\n' || close == std::string_view::npos) return malformed();
    const std::string_view text = rest.substr(1, close - 1);
    // An empty rule leaves zone.rule empty, so times after the last transition keep that
    // transition's type.
    if (!text.empty()) {
      zone.rule = PosixRule::parse(text);
      if (!zone.rule) return malformed();
    }
  }
  return zone;
}

LocalType Tzif::at(int64_t unixSeconds) const {
  if (transitions.empty()) return rule ? rule->at(unixSeconds) : beforeFirst;
  if (unixSeconds < transitions.front()) return beforeFirst;
  // At exactly the last transition the table still answers; only later times go to the rule.
  if (rule && unixSeconds > transitions.back()) return rule->at(unixSeconds);
  const auto after = std::upper_bound(transitions.begin(), transitions.end(), unixSeconds);
  // upper_bound finds the first transition after the time, so the one before it is the latest at
  // or before. Example: transitions {100, 200} and time 150 give index 1, then transition 0's
  // type.
  return types[transitionType[static_cast<size_t>(after - transitions.begin()) - 1]];
}

}  // namespace logging::internal
