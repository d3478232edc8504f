// dravo_exporter: publishes the time of each Chef node's last run, as knife reports it, for
// Prometheus.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "collectors/default_registry.h"
#include "collectors/runtime_collector.h"
#include "exporter/node_metrics.h"
#include "exporter/refresh_loop.h"
#include "flags/command_line.h"
#include "heap/heap.h"
#include "http/router.h"
#include "http/server.h"
#include "http/vars.h"
#include "log/log.h"
#include "scrape/handler.h"
#include "signals/signals.h"

// The value of -listen-addr: "localhost:9191" from its declaration, before main runs, until the
// parse sets it. Read once, by the main task, when the server is built.
const std::string& listenAddr = flags::commandLine().declareString("listen-addr", "localhost:9191", "Listen address");

namespace {

// A standard stream the process was started without is opened on /dev/null, so that no socket
// of ours can take its number and log lines never reach a client or end the process.
void openMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = open("/dev/null", O_RDWR);  // takes the lowest free number: this one
      if (opened > 2) close(opened);
    }
  }
}

// The server failure line, then exit status 1 at once. Every way out of this process skips
// static destructors: other threads still run and may be using what they would tear down.
[[noreturn]] void endAfterServerFailure(const base::Error& error) {
  logging::write(error.text());
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The platform's part, silent: dispositions first, then /debug/vars on the router, then the
  // default registry with its process and run-time collectors.
  openMissingStandardStreams();
  heap::configure();
  signals::install();
  std::vector<std::string> args(argv, argv + argc);
  http::installVars(args, [] { return collectors::memStatsJson(); });
  auto& registry = collectors::defaultRegistry();

  flags::parseCommandLine(argc, argv);  // returns only when the command line is accepted

  base::checkOk(exporter::createNodeFamilies(registry));

  // Never joined: the refresh task lives as long as the process, and main ends only by _Exit.
  std::thread refresh([] {
    signals::AltStack altStack;
    exporter::refreshLoop(exporter::getMetrics);
  });

  http::router().mount("/metrics", scrape::makeMetricsHandler(registry));

  endAfterServerFailure(http::listenAndServe(
      listenAddr, [](const http::Request& req, http::ReplyWriter& reply) { http::router().serve(req, reply); }));
}
