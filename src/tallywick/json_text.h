#pragma once
// The JSON text forms the program writes, and the shared "as text" vocabulary.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallywick {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The one word used wherever a null is turned into text. "None", like the
// capitalised "True"/"False" below, follows the conventions of the server's
// own tooling, so texts the operator compares with it read alike: the case
// is deliberate, not to be "fixed".
inline constexpr std::string_view NULL_WORD = "None";

// A JSON value as text: strings unchanged, integers as digits, booleans as
// "True"/"False", null as NULL_WORD; other values as compact JSON.
std::string json_as_text(const json& v);
std::string json_as_text(const ordered_json& v);

// One line: members sorted by code point, ", " and ": " separators, all
// non-ASCII as lower-case \u escapes. No line end.
std::string sorted_line(const json& v);

// Keys sorted, two-blank indent, ASCII only, "{}" for an empty object, no final line end.
std::string sorted_pretty(const json& v);

// Compact/pretty dump that never throws on invalid UTF-8 (replaces it).
std::string safe_dump(const json& v, int indent = -1, bool ascii = true);
std::string safe_dump(const ordered_json& v, int indent = -1, bool ascii = true);

// Current UTC time: "YYYY-MM-DDTHH:MM:SS+00:00".
std::string utc_now_iso();
// A Unix time as "YYYY-MM-DDTHH:MM:SS+00:00".
std::string utc_iso(long long epoch);
// Current UTC time with a strftime pattern.
std::string utc_now_format(const char* pattern);
// A Unix time in UTC with a strftime pattern; "" when the system cannot break it down.
std::string utc_format(long long epoch, const char* pattern);
// Current time in whole Unix seconds.
long long now_epoch();

// Percent-encodes everything but ASCII letters, digits and "-._~" (upper-case hex).
std::string percent_encode(std::string_view s);

// A whole number as a record holds it: an integer, a float without a fraction
// (within 2^53), or a decimal text (text::whole_number); nothing otherwise.
std::optional<long long> json_whole_number(const json& v);
std::optional<long long> json_whole_number(const ordered_json& v);

}  // namespace tallywick
