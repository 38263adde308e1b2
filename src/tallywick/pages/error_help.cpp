#include "tallywick/pages/error_help.h"

#include "tallywick/sc/error_hint.h"
#include "tallywick/web/render.h"

namespace tallywick::pages {

json error_help(const std::string& message) {
  sc::ErrorCause cause = sc::classify_error(message);
  return {{"cause", std::string(sc::cause_name(cause))},
          {"hint", std::string(sc::error_hint(cause))},
          {"has_hint", !sc::error_hint(cause).empty()},
          {"settings_href", "/settings"},
          {"probe_href", "/diagnostics#probe"}};
}

std::string error_help_html(const std::string& message) {
  return web::render_fragment("_error_help.html", error_help(message));
}

void add_server_error(json& ctx, const std::string& message) {
  ctx["error"] = message;
  ctx["error_help"] = error_help(message);
  ctx["error_help_html"] = error_help_html(message);
}

}  // namespace tallywick::pages
