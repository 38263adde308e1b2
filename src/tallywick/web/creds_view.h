#pragma once
#include <optional>

#include <nlohmann/json.hpp>

#include "tallywick/paths.h"
#include "tallywick/sc/creds.h"

namespace tallywick::web {

using nlohmann::json;

using sc::ScCreds;

// The settings as pages see them. The secret key never leaves the program:
// pages get `secret_key_set` instead of its value.
nlohmann::json creds_to_json(const ScCreds& c);
nlohmann::json creds_to_json(const std::optional<ScCreds>& c);  // null when absent
nlohmann::json location_to_json(const paths::LocationSummary& s);

}  // namespace tallywick::web
