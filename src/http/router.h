#pragma once
// The process-wide request router: exact paths only; an unclean path is redirected to its clean
// form, and a path without a route gets "404 page not found". Thread-safe: routes can be mounted
// while other threads serve.

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

class Router {
 public:
  // Adds an exact route. An empty path, a missing handler or a path mounted already is a
  // programming error and ends the process.
  void mount(std::string path, Handler handler);
  void serve(const Request& request, ReplyWriter& reply) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> routes_;
};

// The process-wide router, with "/debug/vars" mounted by the variables facility.
Router& router();

void notFound(ReplyWriter& reply);

}  // namespace http
