#pragma once
// The connection probe shared by the settings test and the diagnostics:
// `system`, then `whoami`.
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

// Probes the server with an 8-second client: {"ok": true, "version", "user"}
// or {"ok": false, "error"}. Only ScError is turned into the failed shape.
nlohmann::json probe_server(const ScCreds& creds);

}  // namespace tallywick::pages
