#pragma once
// The `response` payloads of the read-only listing endpoints, plus the
// simulator's own state summary.
#include <string>
#include <vector>

#include "queries.h"

namespace sim {

// "a,b,c" -> {a,b,c}; blanks around names and empty names dropped.
std::vector<std::string> parse_fields(const std::string& text);

ojson system_info(const Estate& e, int64_t licensed_ips);
// GET /rest/status: licence state, licensed IPs and the server's own count of
// active IPs (each address once, however many repositories hold it).
ojson status_info(const Estate& e, int64_t licensed_ips);
ojson current_user(bool limited);
ojson repository_list(const Estate& e, const std::vector<std::string>& fields);
ojson zone_list(const std::vector<std::string>& fields);
ojson scan_result_list(const Estate& e, const std::vector<std::string>& fields);
// GET /rest/scan: the definitions not deleted, as usable and manageable.
ojson scan_list(const Estate& e, const std::vector<std::string>& fields);

// Licensed IPs when not given: a little below what the estate counts at start,
// as on a server whose count has outgrown its licence.
int64_t default_licensed_ips(const Estate& e);

// GET /_sim/state: true counts and the facts tests look for.
ojson sim_state(const Estate& e, int64_t licensed_ips);

// GET /_sim/freed?ids=a,b: how many counted addresses deleting exactly those
// stored results would remove (held by some of them and by no other stored
// result). Unknown, deleted and repeated ids are listed and add nothing.
ojson freed_by(const Estate& e, const std::vector<std::string>& ids);

}  // namespace sim
