#pragma once

#include <functional>

#include "http/reply.h"
#include "http/request.h"

namespace http {

using Handler = std::function<void(const Request&, ReplyWriter&)>;

}  // namespace http
