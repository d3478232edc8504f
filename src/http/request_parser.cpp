/*
 * Parses one request head into a ParsedHead or a HeadError for the Request type in namespace http.
 * The head is first split into lines; the request line is then cut at its first two spaces, and
 * its method, version and target are checked, each failure giving a plain bad request. Field lines
 * are copied into name/value strings, then version, Host, field names and values are checked with
 * messages. A last pass puts names in canonical case, drops Host, reads Transfer-Encoding,
 * Connection and Expect, and gathers Content-Length values, which are checked at the end.
 */
#include "http/request_parser.h"

#include <charconv>
#include <vector>

namespace http {
namespace {

HeadError bad() { return HeadError{HeadError::BadRequest, {}}; }
HeadError badMsg(std::string m) { return HeadError{HeadError::BadRequestWithMessage, std::move(m)}; }

// Only the ends are trimmed; spaces and tabs inside stay.
std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Case folding covers ASCII letters only; any other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fails on a '%' without two hex digits after it: "%41" gives 'A', while "%4" at the end or "%g1"
// gives nullopt.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool validHostChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

// "HTTP/1.1" -> (1, 1).
bool parseVersion(std::string_view v, int& major, int& minor) {
  if (!v.starts_with("HTTP/")) return false;
  v.remove_prefix(5);
  auto dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return false;
  // One to six digits, so the number always fits an int, and "HTTP/1.10" reads as (1, 10);
  // "HTTP/1." and "HTTP/.1" fail at the dot check.
  auto num = [](std::string_view s, int& out) {
    if (s.empty() || s.size() > 6) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    std::from_chars(s.data(), s.data() + s.size(), out);
    return true;
  };
  return num(v.substr(0, dot), major) && num(v.substr(dot + 1), minor);
}

bool parseTarget(std::string_view target, const std::string& method, Request& req) {
  // Control bytes and an empty target fail; a space cannot come from the request line, which is
  // split at spaces.
  if (target.empty() || hasControl(target) || target.find(' ') != std::string_view::npos) return false;
  if (target == "*") {
    req.path.assign(1, '*');
    return true;
  }
  std::string_view pathAndQuery = target;
  if (target[0] != '/') {
    auto scheme = target.find("://");
    // Any "://" after the first byte makes the target absolute; the text before it is not checked
    // as a scheme.
    if (scheme != std::string_view::npos && scheme > 0) {
      auto slash = target.find('/', scheme + 3);
      auto q = target.find('?', scheme + 3);
      // std::min takes whichever of '/' and '?' comes first; npos is the largest size_t, so it
      // wins only when both are missing, and then the whole target is the prefix and the path is
      // empty.
      auto end = std::min(slash, q);
      req.absoluteUrl = true;
      req.urlPrefix = std::string(target.substr(0, end == std::string_view::npos ? target.size() : end));
      pathAndQuery = end == std::string_view::npos ? "" : target.substr(end);
    } else if (method == "CONNECT") {
      return true;  // host:port: empty path
    } else {
      return false;
    }
  }
  auto q = pathAndQuery.find('?');
  std::string_view rawPath = pathAndQuery.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(pathAndQuery.substr(q + 1));
  // The query is split off before decoding, so "%3F" in the path becomes '?' in `path`, while
  // rawQuery keeps its escapes.
  auto decoded = percentDecode(rawPath);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  return true;
}

}  // namespace

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::variant<ParsedHead, HeadError> parseRequestHead(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  // A final LF adds no empty line, because pos then equals head.size(); an empty head gives no
  // lines at all.
  while (pos < head.size()) {
    auto e = head.find('\n', pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = e + 1;
  }
  if (lines.empty()) return bad();

  ParsedHead out;
  Request& req = out.request;
  std::string_view requestLine = lines[0];
  auto s1 = requestLine.find(' ');
  if (s1 == std::string_view::npos) return bad();
  auto s2 = requestLine.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return bad();
  req.method = std::string(requestLine.substr(0, s1));
  req.target = std::string(requestLine.substr(s1 + 1, s2 - s1 - 1));
  std::string_view version = requestLine.substr(s2 + 1);
  if (!isToken(req.method)) return bad();
  if (!parseVersion(version, req.versionMajor, req.versionMinor)) return bad();
  if (!parseTarget(req.target, req.method, req)) return bad();

  std::vector<std::pair<std::string, std::string>> fields;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Blank lines and lines that start with a space or tab (folded continuations) cannot be read.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return bad();
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return bad();
    std::string_view name = line.substr(0, colon);
    // White space before the colon, as in "Host :", fails here with no message, before any of the
    // checks below.
    if (!name.empty() && (name.back() == ' ' || name.back() == '\t')) return bad();
    fields.emplace_back(std::string(name), std::string(trimSpaceTab(line.substr(colon + 1))));
  }

  bool preface = req.method == "PRI" && req.target == "*" && req.versionMajor == 2 && req.versionMinor == 0;
  // The version is checked before Host, so a bad version is reported even when Host is also
  // missing.
  if (req.versionMajor != 1 && !preface) return badMsg("unsupported protocol version");
  // "HTTP/1.9" is served as 1.1.
  if (req.versionMajor == 1 && req.versionMinor > 1) req.versionMinor = 1;

  size_t hosts = 0;
  for (const auto& [name, value] : fields) {
    if (iequals(name, "Host")) {
      ++hosts;
      // Each Host line overwrites req.host, but more than one is refused below, so a stored value
      // is always the only one.
      req.host = value;
    }
  }
  // HTTP/1.0, CONNECT and the HTTP/2 preface may come without Host.
  if (hosts == 0 && req.atLeast11() && req.method != "CONNECT" && !preface) {
    return badMsg("missing required Host header");
  }
  if (hosts > 1) return badMsg("too many Host headers");
  for (unsigned char c : req.host) {
    if (!validHostChar(c)) return badMsg("malformed Host header");
  }
  for (const auto& [name, value] : fields) {
    if (!isToken(name)) return badMsg("invalid header name");
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return badMsg("invalid header value");
    }
  }

  bool sawTransferEncoding = false;
  std::vector<std::string> lengths;
  for (auto& [name, value] : fields) {
    std::string canon = canonicalHeaderName(name);
    if (canon == "Host") continue;
    // Only the first Transfer-Encoding line is read, and only for 1.1; later lines, and the field
    // under HTTP/1.0, still go into req.headers but frame nothing.
    if (canon == "Transfer-Encoding" && !sawTransferEncoding && req.atLeast11()) {
      sawTransferEncoding = true;
      int chunkedCount = 0;
      std::string_view rest(value);
      while (true) {
        auto comma = rest.find(',');
        std::string_view coding = trimSpaceTab(rest.substr(0, comma));
        // Codings after "identity" are not looked at: "chunked, identity, gzip" is chunked, "gzip,
        // chunked" is unsupported, and a second "chunked" before any identity makes the head
        // unreadable.
        if (iequals(coding, "identity")) break;
        if (iequals(coding, "chunked")) {
          if (++chunkedCount > 1) return bad();
        } else if (!coding.empty()) {
          return HeadError{HeadError::UnsupportedTransferEncoding, {}};
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      out.chunked = chunkedCount == 1;
    } else if (canon == "Content-Length") {
      // Copied here because `value` is moved into req.headers at the end of this iteration.
      lengths.push_back(value);
    } else if (canon == "Connection") {
      std::string_view rest(value);
      while (true) {
        auto comma = rest.find(',');
        std::string_view token = trimSpaceTab(rest.substr(0, comma));
        // Tokens add up over all Connection lines, and both flags may be set.
        if (iequals(token, "close")) out.connectionClose = true;
        if (iequals(token, "keep-alive")) out.connectionKeepAlive = true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (canon == "Expect") {
      // Each Expect line overwrites out.expect, so the last one is kept.
      out.expect = value;
    }
    req.headers.emplace_back(std::move(canon), std::move(value));
  }
  if (!lengths.empty()) {
    for (const auto& l : lengths) {
      // Values must match as text: "5" and "05" differ, so the head fails.
      if (l != lengths[0]) return bad();
    }
    const std::string& l = lengths[0];
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), n);
    // Rejects an empty value, a sign, trailing non-digits and values beyond the uint64_t range.
    if (l.empty() || ec != std::errc() || p != l.data() + l.size()) return bad();
    // A HEAD request may carry one Content-Length only, and it must be exactly "0".
    if (req.method == "HEAD" && (lengths.size() != 1 || l != "0")) return bad();
    // With chunked framing the length is still validated, but contentLength is left unset.
    if (!out.chunked) out.contentLength = n;
  }
  return out;
}

}  // namespace http
