// Request heads straight from the network: parsing must never crash, and whatever it accepts
// must hold together.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_parser.h"
#include "http/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  auto parsed = http::parseRequestHead(head);
  if (auto* ok = std::get_if<http::ParsedHead>(&parsed)) {
    const auto& req = ok->request;
    if (req.method.empty() || req.target.empty()) std::abort();
    if (req.header("Host")) std::abort();  // taken out of the fields
    if (ok->chunked && ok->contentLength) std::abort();  // a chunked body has no length
    if (req.method == "HEAD" && ok->contentLength.value_or(0) != 0) std::abort();
    std::string clean = http::cleanPath(req.path);
    if (clean.empty() || clean[0] != '/' || http::cleanPath(clean) != clean) std::abort();
  }
  return 0;
}
