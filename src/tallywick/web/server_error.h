#pragma once
// A server error as pages show it: the client's message unchanged, beside it
// what the server itself said (when it said anything), and one line on the
// likely cause with links to Settings and the probe.
#include <string>

#include <nlohmann/json.hpp>

#include "tallywick/sc/server_words.h"

namespace tallywick::sc {
class ScError;
}

namespace tallywick::web {

using nlohmann::json;

// {"cause", "hint", "has_hint", "server_words_html", "has_server_words",
//  "settings_href", "probe_href"} for a client message and the server's words.
json error_help(const std::string& message, const sc::ServerWords& words = {});

// The help rendered for a page, to stand inside the page's error alert.
std::string error_help_html(const std::string& message, const sc::ServerWords& words = {});

// What follows a message in a list of failures (one result, one repository):
// the server's words and the hint, inline, without the links.
std::string error_more_html(const std::string& message, const sc::ServerWords& words);

// The error that ended a page's reading, shown by the one alert every page
// template includes (`_server_error.html`): what the page could not do, in its
// own words (`lead`, with `subject` isolated in it when the page names one),
// then the message and its help.
struct ServerError {
  std::string lead;
  std::string subject;
  std::string message;
  sc::ServerWords words;

  static ServerError of(const sc::ScError& e, std::string lead, std::string subject = {});

  // error, error_lead_html (the lead with its subject), error_help and error_help_html.
  void add_to(json& ctx) const;
};

}  // namespace tallywick::web
