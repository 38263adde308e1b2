#include "tallywick/pages/server_probe.h"

#include <string>

namespace tallywick::pages {

using nlohmann::ordered_json;

using sc::TenableScClient;
using sc::ScError;
using sc::ScReplyError;
using sc::ScCreds;

nlohmann::json reply_member(const ordered_json& record, const char* name) {
  if (!record.is_object()) throw ScReplyError(std::string("reply is not a record where '") + name + "' was expected");
  auto it = record.find(name);
  return it == record.end() ? nlohmann::json(nullptr) : nlohmann::json(*it);
}

nlohmann::json probe_server(const ScCreds& creds) {
  TenableScClient client(creds, 8.0);
  try {
    ordered_json sys = client.system();
    ordered_json who = client.whoami();
    return {{"ok", true}, {"version", reply_member(sys, "version")}, {"user", reply_member(who, "username")}};
  } catch (const ScError& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace tallywick::pages
