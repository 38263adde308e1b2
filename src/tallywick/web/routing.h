#pragma once
// Matching a request's path and method against the registered routes.
#include <string>
#include <vector>

#include "tallywick/web/page.h"

namespace tallywick::web {

struct RouteMatch {
  const Route* route = nullptr;      // the route answering this method, if any
  std::vector<std::string> methods;  // allowed on this path
};

// The first route for the path that answers the method; fills the request's
// path values from it. Static files answer GET on any /static/ path.
RouteMatch find_route(const Router& router, const std::string& path, const std::string& method, PageRequest& preq);

// The Allow header for the methods a path accepts.
std::string allow_header(const std::vector<std::string>& methods);

}  // namespace tallywick::web
