#pragma once

#include <functional>

#include "http/reply.h"
#include "http/request.h"

namespace http {

// Answers one request. The server calls one handler from the threads of all open connections
// at once, so whatever it shares between calls must be thread-safe.
using Handler = std::function<void(const Request&, ReplyWriter&)>;

}  // namespace http
