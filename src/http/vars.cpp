/*
 * Keeps named value producers in one process-wide map under a reader-writer lock and serves them
 * as a single JSON object. publish inserts under the exclusive lock. serveVars walks the map in
 * byte-wise key order under the shared lock, quoting each name with jsonQuote and calling each
 * producer afresh, so each request sees current values. A second call to installVars publishes
 * "cmdline" again and so ends the process.
 */
#include "http/vars.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/check.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "http/router.h"

namespace http {
namespace {

struct Vars {
  std::shared_mutex mu;
  std::map<std::string, VarProducer> byName;  // byte-wise name order
};

Vars& vars() {
  static Vars v;
  return v;
}

void serveVars(const Request&, ReplyWriter& reply) {
  reply.setHeader("Content-Type", "application/json; charset=utf-8");
  std::string body = "{\n";
  auto& v = vars();
  // Producers run with this shared lock held; publish needs the exclusive lock, so a producer
  // cannot call it.
  std::shared_lock lock(v.mu);
  bool first = true;
  for (const auto& [name, producer] : v.byName) {
    // Entries are joined by a comma and newline; with no variables the body is "{", two newlines,
    // "}" and a newline.
    if (!first) body += ",\n";
    first = false;
    body += jsonQuote(name);
    body += ": ";
    body += producer();
  }
  body += "\n}\n";
  (void)reply.write(body);
}

}  // namespace

void publish(std::string name, VarProducer producer) {
  auto& v = vars();
  std::unique_lock lock(v.mu);
  if (v.byName.count(name)) base::fatal("variable published twice: " + name);
  v.byName.emplace(std::move(name), std::move(producer));
}

void installVars(std::span<const std::string> args, VarProducer memstats) {
  std::string cmdline = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) cmdline += ',';
    cmdline += jsonQuote(args[i]);
  }
  cmdline += ']';
  // The array text is built once and captured by value, so every request returns the same string:
  // arguments "prog" and "-v" give ["prog","-v"].
  publish("cmdline", [cmdline] { return cmdline; });
  publish("memstats", std::move(memstats));
  router().mount("/debug/vars", serveVars);
}

std::string jsonQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            base::appendHex(out, c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = base::utf8SequenceLength(s.substr(i));
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, len);
    if (seq == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (seq == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace http
