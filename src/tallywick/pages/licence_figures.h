#pragma once
// Licensed against counted IPs as the licence page shows them; shared with
// the pages that set other figures beside them.
#include <optional>

#include <nlohmann/json.hpp>


namespace tallywick::pages {

using nlohmann::json;

// The licensed IP count as a whole number, whether sent as a number or a
// numeric text; nothing for null, other texts and fractions.
std::optional<long long> licensed_number(const nlohmann::json& v);

// Licensed against counted for a template: has_licensed_number,
// licensed_number, licensed_display, over_licence, over_by, headroom,
// usage_percent and the widths of one bar.
void add_usage(nlohmann::json& ctx, const nlohmann::json& licensed_ips, long long counted);

}  // namespace tallywick::pages
