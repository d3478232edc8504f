#pragma once
// Listening on one TCP socket and serving each accepted connection on a thread of its own; the
// handler is called from all of those threads at once.

#include <string_view>

#include "base/error.h"
#include "http/handler.h"

namespace http {

// Listens on `listenAddr` ("host:port"; "" means ":http") and serves until accepting fails with
// an error that is not retried. Returns the listen error or that accept error; never succeeds.
base::Error listenAndServe(std::string_view listenAddr, Handler handler);

}  // namespace http
