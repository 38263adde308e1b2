#pragma once
// The local web application: route table, request safety, rendering.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tallywick/web/server_bounds.h"

namespace tallywick::web {

using nlohmann::json;

inline constexpr const char* HOST = "127.0.0.1";

// Called with the template name and the page's own values each time a page is
// rendered (tests use it to see exactly what a page receives).
using RenderHook = std::function<void(const std::string& template_name, const nlohmann::json& context)>;

class Router;

struct AppOptions {
  RenderHook on_render;
  // Extra routes added after the program's own (tests exercise the frame with them).
  std::function<void(Router&)> extra_routes;
  // Requests of one page view to the server side by side (1 to 16).
  int concurrency = 4;
  // Heavy views (whole-estate reads, plans, their downloads) running at once;
  // more wait their turn.
  int heavy_views = 2;
  // Connection, size and time bounds of the server (tests shorten them).
  ServerBounds bounds;
};

class App {
 public:
  virtual ~App() = default;
  // Binds HOST:port and serves until stop(); false when it could not bind.
  virtual bool listen(int port) = 0;
  virtual void stop() = 0;
  virtual bool is_running() const = 0;
};

// Builds the application; touches no file and contacts no server.
std::unique_ptr<App> create_app(AppOptions options = {});

}  // namespace tallywick::web
