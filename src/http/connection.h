#pragma once

#include <string>

#include "http/handler.h"

namespace http {

// Serves the requests of one accepted connection, one after the other, until it closes; owns
// and closes `fd`.
void serveConnection(int fd, std::string remoteAddr, const Handler& handler);

}  // namespace http
