#pragma once
// The "/metrics" handler: gathers a registry, negotiates the format, gzips when asked, and
// counts its own scrapes.

#include "http/handler.h"
#include "metrics/registry.h"

namespace scrape {

// Creates the handler for `registry` and registers its request counter and in-flight gauge
// there. A refused registration is a programming error and ends the process.
http::Handler makeMetricsHandler(metrics::Registry& registry);

}  // namespace scrape
