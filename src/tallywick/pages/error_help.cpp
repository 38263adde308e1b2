/*
 * Turns a client error message and the server's own words into a likely cause, a hint and links,
 * as JSON and as rendered HTML. error_help builds the one object that both fragments and the page
 * context draw on, so a key added there reaches them all.
 */
#include "tallywick/pages/error_help.h"

#include "tallywick/sc/client.h"
#include "tallywick/sc/error_hint.h"
#include "tallywick/web/render.h"

namespace tallywick::pages {

json error_help(const std::string& message, const sc::ServerWords& words) {
  sc::ErrorCause cause = sc::classify_error(message, words.code);
  // Decided by the text alone: a code that comes without text renders no server words.
  const bool said = !words.text.empty();
  return {{"cause", std::string(sc::cause_name(cause))},
          {"hint", std::string(sc::error_hint(cause))},
          {"has_hint", !sc::error_hint(cause).empty()},
          {"has_server_words", said},
          {"server_words_html",
           said ? web::render_fragment("_server_words.html",
                                       {{"text", words.text}, {"code", words.code}, {"has_code", words.code != 0}})
                : std::string()},
          {"settings_href", "/settings"},
          {"probe_href", "/diagnostics#probe"}};
}

std::string error_help_html(const std::string& message, const sc::ServerWords& words) {
  return web::render_fragment("_error_help.html", error_help(message, words));
}

std::string error_more_html(const std::string& message, const sc::ServerWords& words) {
  return web::render_fragment("_error_more.html", error_help(message, words));
}

// Sets all three keys together, so a template may use either the data or the finished HTML.
void add_server_error(json& ctx, const std::string& message, const sc::ServerWords& words) {
  ctx["error"] = message;
  ctx["error_help"] = error_help(message, words);
  ctx["error_help_html"] = error_help_html(message, words);
}

void add_server_error(json& ctx, const sc::ScError& e) { add_server_error(ctx, e.what(), e.server_words()); }

}  // namespace tallywick::pages
