// The settings page: show, test-and-save, clear the one stored connection.
#include <string>

#include "tallywick/json_text.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/pages/server_probe.h"
#include "tallywick/paths.h"
#include "tallywick/sc/creds.h"
#include "tallywick/text.h"
#include "tallywick/web/creds_view.h"

namespace tallywick::pages {

using web::creds_to_json;
using web::location_to_json;

using nlohmann::ordered_json;

using sc::ScCreds;
namespace {

const char* const kIncomplete = "URL, Access Key and Secret Key are all required.";

// Unicode blanks too: a pasted no-break space must not end up in the URL or a key.
std::string trimmed(const std::optional<std::string>& v) {
  if (!v) return "";
  return std::string(text::trim(*v));
}

// A member of the user record for the success text: missing gives empty text, null the null word.
std::string name_part(const ordered_json& user, const char* name) {
  json v = reply_member(user, name);
  if (v.is_null() && !user.contains(name)) return "";
  return json_as_text(v);
}

// What the form shows after a POST: the submitted values, which are not
// necessarily the stored ones (`saved` tells).
enum class Shown { stored, saved, not_saved };

PageReply settings_page(const ScCreds& c, Shown shown, const char* message_key = nullptr,
                        const std::string& message = "") {
  json ctx = {{"creds", creds_to_json(c)},
              {"loc", location_to_json(paths::location_summary())},
              {"submitted", shown != Shown::stored},
              {"saved", shown == Shown::saved},
              {"shows_stored", shown != Shown::not_saved}};
  if (message_key) ctx[message_key] = message;
  return PageReply::page("settings.html", std::move(ctx));
}

PageReply settings_view(const PageRequest&) {
  ScCreds c = sc::creds::load().value_or(ScCreds{"", "", "", true, ""});
  return settings_page(c, Shown::stored);
}

PageReply settings_save_sc(const PageRequest& req) {
  ScCreds c{trimmed(req.form_value("url")), trimmed(req.form_value("access_key")),
            trimmed(req.form_value("secret_key")), req.form_value("verify_tls") == "on",
            trimmed(req.form_value("note"))};
  if (!c.is_configured()) {
    // Incomplete input is stored as entered; it replaces the previous settings.
    sc::creds::save(c);
    return settings_page(c, Shown::saved, "error", kIncomplete);
  }

  TenableScClient client(c, 10.0);
  ordered_json sys, user;
  try {
    sys = client.system();
    user = client.whoami();
  } catch (const ScError& e) {
    json record = {{keys::action, actions::settings_save}, {keys::result, "fail"}, {keys::error, e.what()}};
    _audit(record);
    return settings_page(c, Shown::not_saved, "error", std::string("Connection failed: ") + e.what());
  }

  json version = reply_member(sys, "version");
  json username = reply_member(user, "username");
  // A record with neither name part gets no empty brackets.
  const bool has_names = user.contains("firstname") || user.contains("lastname");
  std::string success = "Connected \u2014 SC " + json_as_text(version) + " as " + user_label(user) +
                        (has_names ? " (" + name_part(user, "firstname") + " " + name_part(user, "lastname") + ")" : "") +
                        ".";
  sc::creds::save(c);
  json record = {{keys::action, actions::settings_save}, {keys::result, "ok"}, {keys::sc_version, version}, {keys::user, username}};
  _audit(record);
  return settings_page(c, Shown::saved, "success", success);
}

PageReply settings_clear(const PageRequest& req) {
  if (!confirmed(req)) return PageReply::redirect("/settings");
  sc::creds::clear();
  json record = {{keys::action, actions::settings_clear}, {keys::result, "ok"}};
  _audit(record);
  return PageReply::redirect("/settings");
}

}  // namespace

const PageRegistration kPages{
    [](Router& r) {
      r.add("GET", "/settings", settings_view);
      r.add("POST", "/settings/sc", settings_save_sc);
      r.add("POST", "/settings/clear", settings_clear);
    },
    {{"settings.html", "Settings", "settings"}},
    {{120, "settings", "Settings", "/settings"}}};

}  // namespace tallywick::pages
