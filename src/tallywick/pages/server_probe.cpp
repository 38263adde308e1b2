/*
 * Reduces a server's `system` and `whoami` replies to a small JSON result, and a user record to a
 * readable name. Both read fields through reply_member, so absent ones are handled in one place.
 */
#include "tallywick/pages/server_probe.h"

#include <string>

#include "tallywick/json_text.h"

namespace tallywick::pages {

using nlohmann::ordered_json;

using sc::TenableScClient;
using sc::ScError;
using sc::ScReplyError;
using sc::ScCreds;

nlohmann::json reply_member(const ordered_json& record, const char* name) {
  if (!record.is_object()) throw ScReplyError(std::string("reply is not a record where '") + name + "' was expected");
  auto it = record.find(name);
  // A stored null and a missing member look alike to the caller, who needs contains() to tell them
  // apart.
  return it == record.end() ? nlohmann::json(nullptr) : nlohmann::json(*it);
}

std::string user_label(const ordered_json& user) {
  for (const char* key : {"username", "name"}) {
    json v = reply_member(user, key);
    // An empty string counts as missing: {"username": "", "name": "Ann"} gives "Ann".
    if (!v.is_null() && !(v.is_string() && v.get_ref<const std::string&>().empty())) return json_as_text(v);
  }
  json id = reply_member(user, "id");
  if (!id.is_null() && !(id.is_string() && id.get_ref<const std::string&>().empty())) return "user " + json_as_text(id);
  return "an unnamed user";
}

nlohmann::json probe_server(const ScCreds& creds, sc::ServerWords* words) {
  TenableScClient client(creds, 8.0);
  try {
    ordered_json sys = client.system();
    ordered_json who = client.whoami();
    // A missing version or username becomes null and the probe still counts as ok.
    return {{"ok", true}, {"version", reply_member(sys, "version")}, {"user", reply_member(who, "username")}};
  } catch (const ScError& e) {
    // Set only on failure; after a success `words` keeps its earlier content.
    if (words) *words = e.server_words();
    return {{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace tallywick::pages
