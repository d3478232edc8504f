// dravo_exporter: publishes the time of each Chef node's last run, as knife reports it, for
// Prometheus.

#include <cstdlib>
#include <string>
#include <thread>

#include "exporter/node_metrics.h"
#include "exporter/refresh_loop.h"
#include "collectors/default_registry.h"

int main(int argc, char** argv) {
  std::string listenAddr = "localhost:9191";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-listen-addr") listenAddr = argv[i + 1];
  }
  if (auto err = exporter::createNodeFamilies(metrics::defaultRegistry())) std::abort();
  std::thread refresh(exporter::refreshLoop);
  refresh.join();
}
