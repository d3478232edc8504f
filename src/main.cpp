// dravo_exporter: publishes the time of each Chef node's last run, as knife reports it, for
// Prometheus.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "collectors/default_registry.h"
#include "exporter/node_metrics.h"
#include "exporter/refresh_loop.h"
#include "http/router.h"
#include "http/server.h"
#include "http/vars.h"
#include "log/log.h"
#include "scrape/handler.h"

int main(int argc, char** argv) {
  std::string listenAddr = "localhost:9191";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-listen-addr") listenAddr = argv[i + 1];
  }
  std::vector<std::string> args(argv, argv + argc);
  http::installVars(args, [] { return std::string("{}"); });
  auto& registry = metrics::defaultRegistry();
  if (auto err = exporter::createNodeFamilies(registry)) std::abort();
  std::thread(exporter::refreshLoop).detach();
  http::router().mount("/metrics", scrape::makeMetricsHandler(registry));

  auto err = http::listenAndServe(listenAddr, [](const http::Request& req, http::ReplyWriter& reply) {
    http::router().serve(req, reply);
  });
  logging::write(err.text());
  _exit(1);
}
