#include "scrape/negotiate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/trim.h"

namespace scrape {
namespace {

// Length of the white-space character (ASCII, or a Unicode one in UTF-8) that begins at `s`.
size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    unsigned d = byte(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

size_t spaceAtBack(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAtFront(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trimWhiteSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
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

// A q-value as a 32-bit float: text that is not a number reads 0, a number beyond the range an
// infinity of its sign.
float parseQ(std::string_view text) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  if (base::equalsIgnoringCase(text, "nan")) return std::numeric_limits<float>::quiet_NaN();
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (base::equalsIgnoringCase(body, "inf") || base::equalsIgnoringCase(body, "infinity")) return negative ? -inf : inf;
  if (body.empty() || !(body[0] == '.' || (body[0] >= '0' && body[0] <= '9'))) return 0;
  float q = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), q);
  if (end != body.data() + body.size()) return 0;
  if (ec == std::errc::result_out_of_range)
    q = base::beyondLargest(body) ? inf : 0.0f;
  else if (ec != std::errc{})
    return 0;
  return negative ? -q : q;
}

bool ranksBefore(const AcceptEntry& a, const AcceptEntry& b) {
  return a.q > b.q || (a.type != "*" && b.type == "*") || (a.subtype != "*" && b.subtype == "*");
}

}  // namespace

std::vector<AcceptEntry> parseAccept(std::string_view value) {
  std::vector<AcceptEntry> out;
  splitEach(value, ',', [&](std::string_view element) {
    element = base::trim(element, " ");
    auto semi = element.find(';');
    std::string_view range = element.substr(0, semi);
    AcceptEntry e;
    auto slash = range.find('/');
    if (slash == std::string_view::npos) {
      if (base::trim(range, " ") != "*") return;
      e.type = e.subtype = '*';  // a char, not "*": g++ 12 at -O3 wrongly warns on that copy
    } else {
      if (range.find('/', slash + 1) != std::string_view::npos) return;
      e.type = base::trim(range.substr(0, slash), " ");
      e.subtype = base::trim(range.substr(slash + 1), " ");
    }
    if (semi != std::string_view::npos) {
      splitEach(element.substr(semi + 1), ';', [&](std::string_view param) {
        auto eq = param.find('=');
        if (eq == std::string_view::npos) return;
        std::string_view name = base::trim(param.substr(0, eq), " ");
        std::string_view val = param.substr(eq + 1);
        if (name == "q") {
          e.q = parseQ(val);
        } else {
          e.params[std::string(name)] = std::string(base::trim(val, " "));
        }
      });
    }
    out.push_back(std::move(e));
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
  // Long headers are ranked in O(n log n) so that a huge header cannot tie up a scrape. The rule
  // is no order (two entries may each rank before the other), but wherever only one of two
  // entries ranks before the other it is at least as concrete in type and subtype, and greater in
  // q when equally concrete; so ordering by concreteness, then by q (NaN last), honours every
  // such pair and keeps header order among the rest.
  auto concreteness = [](const AcceptEntry& e) { return (e.type != "*") + (e.subtype != "*"); };
  std::stable_sort(entries.begin(), entries.end(), [&](const AcceptEntry& a, const AcceptEntry& b) {
    int ca = concreteness(a), cb = concreteness(b);
    if (ca != cb) return ca > cb;
    if (std::isnan(a.q) || std::isnan(b.q)) return !std::isnan(a.q) && std::isnan(b.q);
    return a.q > b.q;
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
        if (*encoding == "delimited") return exposition::Format::kProtoDelimited;
        if (*encoding == "text") return exposition::Format::kProtoText;
        if (*encoding == "compact-text") return exposition::Format::kProtoCompactText;
      }
    } else if (e.type == "text" && e.subtype == "plain") {
      const auto* version = param("version");
      if (!version || version->empty() || *version == "0.0.4") return exposition::Format::kText;
    }
  }
  return exposition::Format::kText;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  bool yes = false;
  splitEach(acceptEncoding, ',', [&](std::string_view element) {
    element = trimWhiteSpace(element);
    if (element == "gzip" || element.starts_with("gzip;")) yes = true;
  });
  return yes;
}

}  // namespace scrape
