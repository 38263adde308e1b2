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

struct SaveNotes {
  bool secret_kept = false;         // a blank secret field took the stored secret
  bool secret_not_kept = false;     // one is stored, but for another server or access key
  bool secret_not_kept_tls = false; // one is stored, but the form turns certificate checks off
  json missing = json::array();     // the fields an incomplete form lacked
};

std::string missing_text(const json& missing) {
  std::string out;
  for (const auto& m : missing) out += (out.empty() ? "" : ", ") + m.get<std::string>();
  return out;
}

PageReply settings_page(const ScCreds& c, Shown shown, const char* message_key = nullptr,
                        const std::string& message = "", const SaveNotes& notes = {}) {
  json ctx = {{"creds", creds_to_json(c)},
              {"loc", location_to_json(paths::location_summary())},
              {"submitted", shown != Shown::stored},
              {"saved", shown == Shown::saved},
              {"shows_stored", shown != Shown::not_saved},
              {"incomplete", !notes.missing.empty()},
              {"missing", notes.missing},
              {"missing_text", missing_text(notes.missing)},
              {"secret_kept", notes.secret_kept},
              {"secret_not_kept", notes.secret_not_kept},
              {"secret_not_kept_tls", notes.secret_not_kept_tls}};
  if (message_key) ctx[message_key] = message;
  return PageReply::page("settings.html", std::move(ctx));
}

PageReply settings_view(const PageRequest&) {
  ScCreds c = sc::creds::load().value_or(ScCreds{"", "", "", true, ""});
  return settings_page(c, Shown::stored);
}

json missing_fields(const ScCreds& c, bool secret_pending) {
  json out = json::array();
  if (c.url.empty()) out.push_back("Server URL");
  if (c.access_key.empty()) out.push_back("Access key");
  if (c.secret_key.empty() && !secret_pending) out.push_back("Secret key");
  return out;
}

PageReply settings_save_sc(const PageRequest& req) {
  ScCreds c{trimmed(req.form_value("url")), trimmed(req.form_value("access_key")),
            trimmed(req.form_value("secret_key")), req.form_value("verify_tls") == "on",
            trimmed(req.form_value("note"))};
  SaveNotes notes;
  bool secret_pending = false;  // it would be kept, once the URL is entered
  if (c.secret_key.empty()) {
    // The stored secret belongs to one server and one access key: a blank
    // field never sends it anywhere else.
    std::optional<ScCreds> stored = sc::creds::load();
    if (stored && !stored->secret_key.empty()) {
      if (stored->access_key == c.access_key && !c.url.empty() && stored->base_url() == c.base_url()) {
        // Turning verification off weakens the connection the secret travels on: it is asked for again.
        if (stored->verify_tls && !c.verify_tls) {
          notes.secret_not_kept_tls = true;
        } else {
          c.secret_key = stored->secret_key;
          notes.secret_kept = true;
        }
      } else if (stored->access_key == c.access_key && c.url.empty()) {
        secret_pending = true;
      } else {
        notes.secret_not_kept = true;
      }
    }
  }
  if (!c.is_configured()) {
    // Nothing is written: an incomplete form must never replace working settings.
    notes.missing = missing_fields(c, secret_pending);
    return settings_page(c, Shown::not_saved, "error", kIncomplete, notes);
  }

  TenableScClient client(c, 10.0);
  ordered_json sys, user;
  try {
    sys = client.system();
    user = client.whoami();
  } catch (const ScError& e) {
    json record = {{keys::action, actions::settings_save}, {keys::result, "fail"}, {keys::error, e.what()}};
    if (notes.secret_kept) record[keys::secret_key_kept] = true;
    _audit(record);
    PageReply page = settings_page(c, Shown::not_saved, "error", std::string("Connection failed: ") + e.what(), notes);
    page.context["error_help"] = error_help(e.what(), e.server_words());
    page.context["error_help_html"] = error_help_html(e.what(), e.server_words());
    return page;
  }

  json version = reply_member(sys, "version");
  json username = reply_member(user, "username");
  // A record with neither name part gets no empty brackets.
  const bool has_names = user.contains("firstname") || user.contains("lastname");
  std::string success = "Connected \u2014 SC " + json_as_text(version) + " as " + user_label(user) +
                        (has_names ? " (" + name_part(user, "firstname") + " " + name_part(user, "lastname") + ")" : "") +
                        ".";
  try {
    sc::creds::save(c);
  } catch (const std::exception& e) {
    // The test passed but nothing was stored (a read-only or full data directory):
    // say so rather than a bare 500. Nothing changed, so nothing is recorded.
    return settings_page(c, Shown::not_saved, "error",
                         "The connection works, but the settings could not be saved: " + std::string(e.what()), notes);
  }
  json record = {{keys::action, actions::settings_save}, {keys::result, "ok"}, {keys::sc_version, version}, {keys::user, username}};
  if (notes.secret_kept) record[keys::secret_key_kept] = true;
  _audit(record);
  return settings_page(c, Shown::saved, "success", success, notes);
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
