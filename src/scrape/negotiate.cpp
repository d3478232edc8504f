#include "scrape/negotiate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace scrape {
namespace {

std::string_view trim(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

template <class F>
void splitEach(std::string_view s, char sep, F&& f) {
  for (;;) {
    auto i = s.find(sep);
    f(s.substr(0, i));
    if (i == std::string_view::npos) return;
    s.remove_prefix(i + 1);
  }
}

// A q-value as a 32-bit float: text that is not a number reads 0, one beyond the range an
// infinity of its sign.
float parseQ(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
      text.front() == '\v' || text.front() == '\f' || text.front() == '\r') {
    return 0;
  }
  std::string copy(text);
  char* end = nullptr;
  double d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return 0;
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

bool ranksBefore(const AcceptEntry& a, const AcceptEntry& b) {
  return a.q > b.q || (a.type != "*" && b.type == "*") || (a.subtype != "*" && b.subtype == "*");
}

}  // namespace

std::vector<AcceptEntry> parseAccept(std::string_view value) {
  std::vector<AcceptEntry> out;
  splitEach(value, ',', [&](std::string_view element) {
    element = trim(element, " ");
    AcceptEntry e;
    bool first = true, valid = true;
    splitEach(element, ';', [&](std::string_view piece) {
      if (!valid) return;
      if (first) {
        first = false;
        std::vector<std::string_view> parts;
        splitEach(piece, '/', [&](std::string_view p) { parts.push_back(trim(p, " ")); });
        if (parts.size() == 1 && parts[0] == "*") {
          e.type = e.subtype = "*";
        } else if (parts.size() == 2) {
          e.type = parts[0];
          e.subtype = parts[1];
        } else {
          valid = false;
        }
        return;
      }
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) return;
      std::string_view name = trim(piece.substr(0, eq), " ");
      std::string_view val = piece.substr(eq + 1);
      if (name == "q") {
        e.q = parseQ(val);
      } else {
        e.params[std::string(name)] = std::string(trim(val, " "));
      }
    });
    if (valid) out.push_back(std::move(e));
  });
  return out;
}

void rankAccept(std::vector<AcceptEntry>& entries) {
  if (entries.size() <= 6) {
    for (size_t i = 1; i < entries.size(); ++i) {
      for (size_t j = i; j > 0 && ranksBefore(entries[j], entries[j - 1]); --j) {
        std::swap(entries[j], entries[j - 1]);
      }
    }
    return;
  }
  // Long headers: an order that agrees with the rule wherever exactly one of two entries ranks
  // before the other, in O(n log n) so that a huge header cannot tie up a scrape.
  std::stable_sort(entries.begin(), entries.end(), [](const AcceptEntry& a, const AcceptEntry& b) {
    if (a.q != b.q) return a.q > b.q;
    bool aType = a.type != "*", bType = b.type != "*";
    if (aType != bType) return aType;
    return a.subtype != "*" && b.subtype == "*";
  });
}

exposition::Format negotiate(std::string_view accept) {
  auto entries = parseAccept(accept);
  rankAccept(entries);
  for (const auto& e : entries) {
    auto param = [&](const char* name) -> const std::string* {
      auto it = e.params.find(name);
      return it == e.params.end() ? nullptr : &it->second;
    };
    if (e.type == "application" && e.subtype == "vnd.google.protobuf") {
      const auto* proto = param("proto");
      const auto* encoding = param("encoding");
      if (proto && *proto == "io.prometheus.client.MetricFamily" && encoding) {
        if (*encoding == "delimited") return exposition::Format::ProtoDelimited;
        if (*encoding == "text") return exposition::Format::ProtoText;
        if (*encoding == "compact-text") return exposition::Format::ProtoCompactText;
      }
    } else if (e.type == "text" && e.subtype == "plain") {
      const auto* version = param("version");
      if (!version || version->empty() || *version == "0.0.4") return exposition::Format::Text;
    }
  }
  return exposition::Format::Text;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  bool yes = false;
  splitEach(acceptEncoding, ',', [&](std::string_view element) {
    element = trim(element, " \t\r\n\v\f");
    if (element == "gzip" || element.starts_with("gzip;")) yes = true;
  });
  return yes;
}

}  // namespace scrape
