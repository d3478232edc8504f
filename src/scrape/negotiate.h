#pragma once
// Choosing the exposition format from "Accept", and gzip from "Accept-Encoding".

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "exposition/encoder.h"

namespace scrape {

struct AcceptEntry {
  std::string type;
  std::string subtype;
  float q = 1;
  std::map<std::string, std::string> params;  // "q" is never stored here
};

// The entries of an "Accept" value, in header order; malformed media ranges are dropped.
std::vector<AcceptEntry> parseAccept(std::string_view value);
// Best first: an entry moves ahead of one it ranks before (greater q, or a concrete type or
// subtype where the other has "*"). Short headers get exactly an insertion sort's order.
void rankAccept(std::vector<AcceptEntry>& entries);
// The format the first suitable ranked entry names; the text format when none does.
exposition::Format negotiate(std::string_view accept);
// Whether an element of the value is exactly "gzip" or begins with "gzip;".
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace scrape
