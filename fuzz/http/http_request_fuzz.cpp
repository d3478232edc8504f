// Request heads straight from the network: parsing must never crash, and whatever it accepts
// must hold together.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/path.h"
#include "http/internal/request_parser.h"
#include "http/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  auto parsed = http::internal::parseRequestHead(head);
  // A request line is judged on its own as soon as it arrives; the whole head must agree.
  std::string_view firstLine = head.substr(0, head.find('\n'));
  if (firstLine.ends_with('\r')) firstLine.remove_suffix(1);
  if (http::Request probe; !http::internal::parseRequestLine(firstLine, probe)) {
    auto* err = std::get_if<http::internal::HeadError>(&parsed);
    if (err == nullptr || err->kind != http::internal::HeadError::Kind::kBadRequest) std::abort();
  }
  if (auto* ok = std::get_if<http::internal::ParsedHead>(&parsed)) {
    const auto& req = ok->request;
    if (req.method.empty() || req.target.empty()) std::abort();
    if (req.header("Host")) std::abort();                // taken out of the fields
    if (ok->chunked && ok->contentLength) std::abort();  // a chunked body has no length
    if (ok->framingConflict && !ok->chunked) std::abort();
    if (req.versionMajor > 9 || req.versionMinor > 9) std::abort();  // one digit each
    if (req.method == "HEAD" && ok->contentLength.value_or(0) != 0) std::abort();
    std::string clean = base::cleanRequestPath(req.path);
    if (clean.empty() || clean[0] != '/' || base::cleanRequestPath(clean) != clean) std::abort();
  }
  return 0;
}
