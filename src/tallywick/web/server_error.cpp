#include "tallywick/web/server_error.h"

#include "tallywick/sc/client.h"
#include "tallywick/sc/error_hint.h"
#include "tallywick/web/render.h"

namespace tallywick::web {

json error_help(const std::string& message, const sc::ServerWords& words) {
  sc::ErrorCause cause = sc::classify_error(message, words.code);
  const bool said = !words.text.empty();
  return {{"cause", std::string(sc::cause_name(cause))},
          {"hint", std::string(sc::error_hint(cause))},
          {"has_hint", !sc::error_hint(cause).empty()},
          {"has_server_words", said},
          {"server_words_html",
           said ? render_fragment("_server_words.html",
                                  {{"text", words.text}, {"code", words.code}, {"has_code", words.code != 0}})
                : std::string()},
          {"settings_href", "/settings"},
          {"probe_href", "/diagnostics#probe"}};
}

std::string error_help_html(const std::string& message, const sc::ServerWords& words) {
  return render_fragment("_error_help.html", error_help(message, words));
}

std::string error_more_html(const std::string& message, const sc::ServerWords& words) {
  return render_fragment("_error_more.html", error_help(message, words));
}

ServerError ServerError::of(const sc::ScError& e, std::string lead, std::string subject) {
  return {std::move(lead), std::move(subject), e.what(), e.server_words()};
}

void ServerError::add_to(json& ctx) const {
  ctx["error"] = message;
  // Escaped here, so the subject stands isolated inside the lead.
  ctx["error_lead_html"] = escape_html(lead) + (subject.empty() ? "" : " <bdi>" + escape_html(subject) + "</bdi>.");
  ctx["error_help"] = error_help(message, words);
  ctx["error_help_html"] = error_help_html(message, words);
}

}  // namespace tallywick::web
