/*
 * Dispatches each request to the handler mounted at its exact path, held in a map guarded by a
 * reader-writer lock. serve refuses the "*" target with 400. A path whose cleaned form differs
 * gets a 301 with a percent-escaped Location. Otherwise serve copies the handler out under the
 * shared lock and calls it after releasing the lock, falling back to notFound. setHeader replaces
 * every earlier field of the same name.
 */
#include "http/router.h"

#include <mutex>
#include <vector>

#include "base/check.h"
#include "base/hex.h"
#include "base/path.h"

namespace http {
namespace {

// Bytes a path may carry unescaped in a Location field.
bool pathByteNeedsNoEscape(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    // clang-format off
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
      return true;
    default:
      return false;
      // clang-format on
  }
}

// Percent-escapes every byte outside the allowed set with two upper-case hex digits, so "/a b"
// gives "/a%20b".
std::string escapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (pathByteNeedsNoEscape(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      base::appendHex(out, c, 2, base::kUpperHexDigits);
    }
  }
  return out;
}

std::string escapeHighBytes(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c > 0x7F) {
      out += '%';
      base::appendHex(out, c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void redirect(const Request& req, ReplyWriter& reply, const std::string& clean) {
  std::string location = req.absoluteUrl ? req.urlPrefix + escapePath(clean) : escapePath(clean);
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  // The path is already escaped, so only bytes above 0x7F that come from urlPrefix or the raw
  // query are left to escape here; other query bytes pass unchanged.
  location = escapeHighBytes(location);
  reply.setHeader("Location", location);
  bool get = req.method == "GET";
  // HEAD gets the same Content-Type as GET, but only GET gets the body below.
  if (get || req.method == "HEAD") reply.setHeader("Content-Type", "text/html; charset=utf-8");
  reply.writeStatus(301);
  // The location goes inside a double-quoted attribute, so its quotes, ampersands and angle
  // brackets are HTML-escaped first.
  if (get) (void)reply.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

void ReplyWriter::setHeader(std::string_view name, std::string_view value) {
  // Names are compared byte for byte, so a field set with another letter case is not removed.
  deleteHeader(name);
  headers().emplace_back(std::string(name), std::string(value));
}

void ReplyWriter::deleteHeader(std::string_view name) {
  auto& h = headers();
  std::erase_if(h, [&](const auto& field) { return field.first == name; });
}

void Router::mount(std::string path, Handler handler) {
  std::unique_lock lock(mu_);
  if (path.empty() || !handler) base::fatal("route without a path or a handler");
  if (routes_.count(path)) base::fatal("route mounted twice: " + path);
  routes_.emplace(std::move(path), std::move(handler));
}

void Router::serve(const Request& req, ReplyWriter& reply) const {
  if (req.target == "*") {
    if (req.atLeast11()) reply.setHeader("Connection", "close");
    reply.writeStatus(400);
    return;
  }
  std::string path = req.path;
  // CONNECT requests skip the clean-path redirect and are looked up by their path as given.
  if (req.method != "CONNECT") {
    std::string clean = base::cleanRequestPath(path);
    if (clean != path) {
      redirect(req, reply, clean);
      return;
    }
  }
  // The handler is copied so the lock is released before it runs; a handler can then call mount
  // without waiting on this lock.
  Handler handler;
  {
    std::shared_lock lock(mu_);
    auto it = routes_.find(path);
    if (it != routes_.end()) handler = it->second;
  }
  if (handler) {
    handler(req, reply);
  } else {
    notFound(reply);
  }
}

Router& router() {
  static Router r;
  return r;
}

void notFound(ReplyWriter& reply) {
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.writeStatus(404);
  (void)reply.write("404 page not found\n");
}

}  // namespace http
