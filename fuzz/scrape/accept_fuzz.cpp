// "Accept" and "Accept-Encoding" values as scrapers send them, hostile ones included.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scrape/negotiate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto entries = scrape::parseAccept(value);
  size_t n = entries.size();
  scrape::rankAccept(entries);
  if (entries.size() != n) std::abort();
  (void)scrape::negotiate(value);
  (void)scrape::acceptsGzip(value);
  return 0;
}
