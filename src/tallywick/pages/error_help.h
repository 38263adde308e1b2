#pragma once
// A server error as pages show it: the client's message unchanged, and beside
// it one line on the likely cause with links to Settings and the probe.
#include <string>

#include <nlohmann/json.hpp>

namespace tallywick::pages {

using nlohmann::json;

// {"cause", "hint", "settings_href", "probe_href"} for a client message.
json error_help(const std::string& message);

// The help rendered for a page, to stand inside the page's error alert.
std::string error_help_html(const std::string& message);

// Sets `error` to the message and `error_help` / `error_help_html` beside it.
void add_server_error(json& ctx, const std::string& message);

}  // namespace tallywick::pages
