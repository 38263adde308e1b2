#pragma once
// Licensed against counted IPs as the licence page shows them; shared with
// the pages that set other figures beside them.
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/sc/license_counts.h"


namespace tallywick::pages {

using nlohmann::json;

// The licensed IP count as a whole number, whether sent as a number or a
// numeric text; nothing for null, other texts and fractions.
std::optional<long long> licensed_number(const nlohmann::json& v);

// Licensed against counted for a template: has_licensed_number,
// licensed_number, licensed_display, over_licence, over_by, headroom,
// usage_percent and the widths of one bar, and show_headroom, show_percent,
// show_bar, count_incomplete.
// A count that is not `complete` (some repository's count failed) is a lower
// bound: it never yields headroom, a percentage or "within the licence"; it
// can only tell that the server is over by at least so much.
void add_usage(nlohmann::json& ctx, const nlohmann::json& licensed_ips, long long counted, bool complete = true);

// Added audit keys of a record that carries counted IPs: licensed_ips_source,
// server_active_ips, count_incomplete and count_failed_repos ([{id, name}]).
void add_count_record_keys(nlohmann::json& record, const sc::LicenseCounts& counts);
// count_incomplete and count_failed_repos alone (pages that count without the licence).
void add_count_failure_keys(nlohmann::json& record, const std::vector<sc::CountFailure>& failed);

// Template values on how the count was made: count_failures ([{id, name,
// error}]), the licensed number's source, the status record's licence state,
// and the server's own count (server_active_ips) beside the sum.
void add_count_context(nlohmann::json& ctx, const sc::LicenseCounts& counts);

}  // namespace tallywick::pages
