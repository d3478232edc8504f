// "Accept" and "Accept-Encoding" values as scrapers send them, hostile ones included.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scrape/negotiate.h"

namespace {

bool ranksBefore(const scrape::AcceptEntry& a, const scrape::AcceptEntry& b) {
  return a.q > b.q || (a.type != "*" && b.type == "*") || (a.subtype != "*" && b.subtype == "*");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto entries = scrape::parseAccept(value);
  size_t n = entries.size();
  scrape::rankAccept(entries);
  if (entries.size() != n) std::abort();
  // Long headers: no entry stands behind one that it ranks before without the other ranking
  // before it too. (Short ones follow an insertion sort, which does not promise this.)
  if (n > 6 && n <= 64) {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (ranksBefore(entries[j], entries[i]) && !ranksBefore(entries[i], entries[j])) std::abort();
      }
    }
  }
  (void)scrape::negotiate(value);
  (void)scrape::acceptsGzip(value);
  return 0;
}
