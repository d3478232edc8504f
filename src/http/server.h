#pragma once
// Listening on one TCP socket and serving each accepted connection on a thread of its own; the
// handler is called from all of those threads at once.

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"

namespace http {

// Listens on `listenAddr` ("host:port"; "" means ":http") and serves until accepting fails with
// an error that is not retried. Returns the listen error or that accept error; never succeeds.
base::Error listenAndServe(std::string_view listenAddr, Handler handler);

// --- pieces exposed for tests ---

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port" / "[v6]:port"; the error is the reason ("missing port in address", ...).
base::Result<HostPort> splitHostPort(std::string_view address);

// Port text -> number: digits (optionally signed) or a TCP service name; error text is the
// listen error's reason part, e.g. "address 65536: invalid port".
base::Result<int> resolvePort(std::string_view port);

}  // namespace http
