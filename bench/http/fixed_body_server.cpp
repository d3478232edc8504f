// A server on the exporter's own HTTP layer that answers every request with one fixed body of a
// given size, written whole as a scrape writes a kept rendering. A load run against it shows the
// ceiling that loopback and the load generator leave, to hold a load run of the exporter against.
//
// Usage: fixed_body_server HOST:PORT BYTES

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "http/server.h"

int main(int argc, char** argv) {
  std::size_t bytes = 0;
  const std::string_view size = argc == 3 ? argv[2] : "";
  if (argc != 3 || std::from_chars(size.data(), size.data() + size.size(), bytes).ec != std::errc()) {
    std::fprintf(stderr, "usage: fixed_body_server HOST:PORT BYTES\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a client that goes away mid-reply is a failed write, as in the exporter
  std::string body;
  body.reserve(bytes);
  while (body.size() < bytes) body += "chef_last_successful_run{client=\"node\"} 1.7e9\n";
  body.resize(bytes);
  base::Error err = http::listenAndServe(argv[1], [&body](const http::Request&, http::ReplyWriter& reply) {
    reply.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    (void)reply.write(body);
  });
  std::fprintf(stderr, "%s\n", err.text().c_str());
  return 1;
}
