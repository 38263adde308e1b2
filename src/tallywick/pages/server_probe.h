#pragma once
// The connection probe shared by the settings test and the diagnostics:
// `system`, then `whoami`.
#include <string>

#include <nlohmann/json.hpp>

#include "tallywick/sc/client.h"

namespace tallywick::pages {

using nlohmann::json;
using nlohmann::ordered_json;

using sc::ScError;
using sc::ScReplyError;
using sc::ScCreds;

// One member of a probe reply, as the server gave it; null when missing.
// A reply that is not a record is an unexpected shape (ScReplyError).
nlohmann::json reply_member(const ordered_json& record, const char* name);

// Who the current user is, for a person to read: `username`, else `name`
// (a real server's record may lack `username`), else "user {id}"; the text
// "an unnamed user" when none of them is there.
std::string user_label(const ordered_json& user);

// Probes the server with an 8-second client: {"ok": true, "version", "user"}
// or {"ok": false, "error"}. Only ScError is turned into the failed shape;
// what the server said with it goes to `words` when given.
nlohmann::json probe_server(const ScCreds& creds, sc::ServerWords* words = nullptr);

}  // namespace tallywick::pages
