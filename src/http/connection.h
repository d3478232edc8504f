#pragma once

#include <string>

#include "base/unique_fd.h"
#include "http/handler.h"

namespace http {

// Serves the requests of one accepted connection, one after the other, until it closes, on the
// calling thread. `handler` is shared with every other connection's thread, so it is called
// concurrently.
void serveConnection(base::UniqueFd fd, std::string remoteAddr, const Handler& handler);

}  // namespace http
