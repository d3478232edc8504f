/*
 * Turns the text of one request head into a ParsedHead, holding the Request and the body's
 * framing, or into a HeadError. parseRequestHead reads the request line through parseRequestLine
 * and splits the field lines into name/value views into the input. It then settles
 * Transfer-Encoding and Content-Length, and faults found up to that point return a plain bad
 * request. Only after that come the checks whose failure carries a message: version, Host, field
 * names and values. Last, the fields are copied into the request under canonical names, with Host
 * taken out and Connection and Expect noted.
 */
#include "http/internal/request_parser.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/trim.h"

namespace http::internal {
namespace {

HeadError unreadable() { return HeadError{HeadError::Kind::kBadRequest, {}}; }
HeadError refused(std::string m) { return HeadError{HeadError::Kind::kBadRequestWithMessage, std::move(m)}; }

// Rejects a '%' that is not followed by two hex digits, so "100%", a "%4" at the end and "%zz" all
// fail; this is what lets percentDecode read the two digits after each '%' directly.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (base::hexDigitValue(s[i + 1]) < 0 || base::hexDigitValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Only called on text whose escapes were checked.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The two hex digits make one byte, high digit first: "%41" gives 4*16+1 = 65, which is 'A'.
      out += static_cast<char>(base::hexDigitValue(s[i + 1]) * 16 + base::hexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Bytes 0x00 to 0x1F and DEL; tab counts as a control byte here, so callers that allow tab test
// for it themselves.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Letters, digits and the listed punctuation, including ':', '[' and ']' for a port or a bracketed
// IPv6 literal; '%' also passes.
bool validHostChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    // clang-format off
    case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_':
    case '~':
      return true;
    default:
      return false;
      // clang-format on
  }
}

// "HTTP/1.1" -> (1, 1): one digit on each side of the dot, nothing more.
bool parseVersion(std::string_view v, int& major, int& minor) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Exactly eight bytes, so "HTTP/1.10", "HTTP/10.1" and a version with a trailing space all fail.
  if (v.size() != 8 || !v.starts_with("HTTP/") || !digit(v[5]) || v[6] != '.' || !digit(v[7])) return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// The "scheme" of "scheme://..." (RFC 3986), or 0 when `target` does not start with one.
size_t schemeLength(std::string_view target) {
  auto colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(target[0])) return 0;
  for (char c : target.substr(1, colon - 1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return colon;
}

bool parseTarget(std::string_view target, std::string_view method, Request& req) {
  // An empty target, any control byte or a bad escape fails before anything is stored in `req`.
  if (target.empty()) return false;
  for (unsigned char c : target) {
    if (isControl(c)) return false;
  }
  if (!validEscapes(target)) return false;
  // The asterisk form is accepted with any method and has no query.
  if (target == "*") {
    req.path.assign(1, '*');  // not "= \"*\"", which g++ 12 misjudges under -Wrestrict
    return true;
  }
  std::string_view pathAndQuery = target;
  if (target[0] != '/') {
    if (size_t scheme = schemeLength(target)) {
      size_t end = target.find_first_of("/?", scheme + 3);
      if (end == std::string_view::npos) end = target.size();
      req.absoluteUrl = true;
      req.urlPrefix = std::string(target.substr(0, end));
      pathAndQuery = target.substr(end);
    } else if (method == "CONNECT") {
      // Path and query stay empty; the host:port text is checked only for control bytes and
      // escapes.
      return true;  // host:port, which has no path
    } else {
      return false;
    }
  }
  auto q = pathAndQuery.find('?');
  if (q != std::string_view::npos) req.rawQuery = std::string(pathAndQuery.substr(q + 1));
  // The query is cut off before decoding, so "/a%3Fb?c" gives path "/a?b" and rawQuery "c"; the
  // query keeps its escapes.
  req.path = percentDecode(pathAndQuery.substr(0, q));
  return true;
}

template <typename F>
void forEachListItem(std::string_view value, F&& f) {
  for (;;) {
    auto comma = value.find(',');
    f(base::trim(value.substr(0, comma), " \t"));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Both views point into the head text given to parseRequestHead and must not outlive it.
struct Field {
  std::string_view name, value;
};

}  // namespace

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    // clang-format off
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
      // clang-format on
  }
}

bool hasToken(std::string_view value, std::string_view token) {
  bool found = false;
  // Only whole items match: "keep-alive, Close" holds "close", but "closed" does not.
  forEachListItem(value, [&](std::string_view item) { found = found || base::equalsIgnoringCase(item, token); });
  return found;
}

bool parseRequestLine(std::string_view line, Request& req) {
  // The first space ends the method and the second ends the target, and the rest is the version:
  // "GET / HTTP/1.1" gives s1 = 3 and s2 = 5. A space inside the target pushes text into the
  // version, which then fails.
  auto s1 = line.find(' ');
  if (s1 == std::string_view::npos) return false;
  auto s2 = line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return false;
  req.method = std::string(line.substr(0, s1));
  req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  // The && chain short-circuits, so the target is parsed only after the method and version pass;
  // method and target are stored in `req` even when false is returned.
  return isToken(req.method) && parseVersion(line.substr(s2 + 1), req.versionMajor, req.versionMinor) &&
         parseTarget(req.target, req.method, req);
}

std::variant<ParsedHead, HeadError> parseRequestHead(std::string_view head) {
  // Strips one trailing CR; when no LF is left, the rest of the head becomes the last line.
  auto nextLine = [&head]() {
    auto e = head.find('\n');
    std::string_view line = head.substr(0, e);
    head.remove_prefix(e == std::string_view::npos ? head.size() : e + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  ParsedHead out;
  Request& req = out.request;

  // Reading: the request line, then the field lines, then the body's framing.
  if (!parseRequestLine(nextLine(), req)) return unreadable();

  std::vector<Field> fields;
  while (!head.empty()) {
    std::string_view line = nextLine();
    // The head comes without its terminating blank line, so an empty line here cannot be read, and
    // neither can one starting with a space or tab (a folded continuation).
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return unreadable();
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return unreadable();
    // White space before the colon stays in the name, which then fails as no token: "Host :" is
    // not "Host", so it can never be read as the field that frames or routes the request.
    fields.push_back({line.substr(0, colon), base::trim(line.substr(colon + 1), " \t")});
  }

  // The preface is let through the version and Host checks below.
  out.preface = req.method == "PRI" && req.target == "*" && req.versionMajor == 2 && req.versionMinor == 0;
  // Any 1.x above 1.1 is served as 1.1, so "HTTP/1.9" counts as at least 1.1 in every check that
  // follows.
  if (req.versionMajor == 1 && req.versionMinor > 1) req.versionMinor = 1;

  // A reader that joins several "Transfer-Encoding" lines into one list sees other codings than
  // one that reads the first line only; no such request is served, whatever its lines say.
  if (req.atLeast11() && std::count_if(fields.begin(), fields.end(), [](const Field& f) {
                           return base::equalsIgnoringCase(f.name, "Transfer-Encoding");
                         }) > 1) {
    return unreadable();
  }
  bool sawContentLength = false;
  std::string_view length;
  int lengths = 0;
  for (const auto& [name, value] : fields) {
    if (base::equalsIgnoringCase(name, "Transfer-Encoding")) {
      // Under HTTP/1.0 the field frames nothing, though it is still copied into req.headers at the
      // end.
      if (!req.atLeast11()) continue;
      // Codings are looked at up to the first "identity"; the first fault among them counts.
      enum class Fault { kFine, kTwice, kUnsupported } fault = Fault::kFine;
      int chunked = 0;
      bool done = false;
      // "chunked" frames the body; "gzip, chunked" is unsupported; "chunked, identity, gzip" stops
      // at identity and counts as chunked; "identity" alone leaves the body unchunked; empty
      // items, as in "chunked,", are skipped.
      forEachListItem(value, [&](std::string_view coding) {
        if (done || fault != Fault::kFine) return;
        if (base::equalsIgnoringCase(coding, "identity")) {
          done = true;
        } else if (base::equalsIgnoringCase(coding, "chunked")) {
          if (++chunked > 1) fault = Fault::kTwice;
        } else if (!coding.empty()) {
          fault = Fault::kUnsupported;
        }
      });
      if (fault == Fault::kTwice) return unreadable();
      if (fault == Fault::kUnsupported) return HeadError{HeadError::Kind::kUnsupportedTransferEncoding, {}};
      // For 1.1 only one Transfer-Encoding line can reach this point, so that line alone sets the
      // flag.
      out.chunked = chunked == 1;
    } else if (base::equalsIgnoringCase(name, "Content-Length")) {
      // Values are compared as text, so "5" on one line and "05" on another make the head
      // unreadable; equal repeats pass but are counted.
      if (sawContentLength && value != length) return unreadable();
      sawContentLength = true;
      length = value;
      ++lengths;
    }
  }
  if (sawContentLength) {
    uint64_t n = 0;
    // from_chars into uint64_t rejects a sign, a leading non-digit and overflow; the whole value
    // must be used, so "12a" fails too. The length is checked this way even when chunked framing
    // wins.
    auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (length.empty() || ec != std::errc() || p != length.data() + length.size()) return unreadable();
    // A HEAD request may carry one Content-Length line only, and its value must be "0".
    if (req.method == "HEAD" && (lengths != 1 || length != "0")) return unreadable();
    if (out.chunked) {
      // Chunked framing wins, but a reader that went by the length sees another end of the body:
      // the connection carries no request after this one.
      out.framingConflict = true;
    } else {
      out.contentLength = n;
    }
  }

  // The checks, in order.
  if (req.versionMajor != 1 && !out.preface) return refused("unsupported protocol version");
  std::optional<std::string_view> host;
  size_t hosts = 0;
  for (const auto& f : fields) {
    if (base::equalsIgnoringCase(f.name, "Host")) {
      ++hosts;
      // The first Host value is kept; a second Host line is refused just below in any case.
      if (!host) host = f.value;
    }
  }
  // Host may be absent for HTTP/1.0, for CONNECT and for the preface.
  if (hosts == 0 && req.atLeast11() && req.method != "CONNECT" && !out.preface) {
    return refused("missing required Host header");
  }
  if (hosts > 1) return refused("too many Host headers");
  if (host) {
    // An empty Host value passes this loop and is stored as "".
    for (unsigned char c : *host) {
      if (!validHostChar(c)) return refused("malformed Host header");
    }
    req.host = std::string(*host);
  }
  for (const auto& [name, value] : fields) {
    // Values were trimmed when split off, so only inner control bytes other than tab are left to
    // catch here.
    if (!isToken(name)) return refused("invalid header name");
    for (unsigned char c : value) {
      if (isControl(c) && c != '\t') return refused("invalid header value");
    }
  }

  req.headers.reserve(fields.size());
  bool sawExpect = false;
  for (const auto& [name, value] : fields) {
    // Every name passed isToken above, so each one comes out in canonical case.
    std::string canon = canonicalHeaderName(name);
    if (canon == "Host") continue;
    if (canon == "Connection") {
      // Tokens add up over all Connection lines, and "close" and "keep-alive" may both be set.
      out.connectionClose = out.connectionClose || hasToken(value, "close");
      out.connectionKeepAlive = out.connectionKeepAlive || hasToken(value, "keep-alive");
    } else if (canon == "Expect" && !sawExpect) {
      sawExpect = true;
      out.expect = std::string(value);
    }
    req.headers.emplace_back(std::move(canon), std::string(value));
  }
  return out;
}

}  // namespace http::internal
