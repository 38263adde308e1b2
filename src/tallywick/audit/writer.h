#pragma once
// The append-only audit log (audit.jsonl): one JSON object per line.
#include <string>

#include <nlohmann/json.hpp>

namespace tallywick::audit {

using nlohmann::json;

// The exact line written for a record (sorted members, ", "/": ", ASCII only), with its line feed.
std::string audit_line(const nlohmann::json& record);

// Sets record["ts"] to the current UTC time and appends the record as one
// whole line with a single write. Never reports a failure.
void _audit(nlohmann::json& record);

}  // namespace tallywick::audit
