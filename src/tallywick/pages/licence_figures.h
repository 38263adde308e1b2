#pragma once
// The licence facts beside the counted IPs, as the licence page reads and
// shows them; shared with the pages that set other figures beside them.
#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

#include "tallywick/sc/client.h"
#include "tallywick/sc/records.h"

namespace tallywick::pages {

using nlohmann::json;

using sc::LicenseFacts;
using sc::TenableScClient;
using sc::ScError;

struct LicenceCounts {
  LicenseFacts facts;
  long long counted = 0;   // counted IPs of every repository whose count succeeded
  std::size_t repo_n = 0;  // repositories listed, failed counts included
};

// license_info, list_repositories, then one count per repository, up to
// `concurrency` at a time; a failed count adds nothing. An ScError of the
// first two goes to the caller.
LicenceCounts read_licence_counts(TenableScClient& client, int concurrency);

// The licensed IP count as a whole number, whether sent as a number or a
// numeric text; nothing for null, other texts and fractions.
std::optional<long long> licensed_number(const nlohmann::json& v);

// Licensed against counted for a template: has_licensed_number,
// licensed_number, licensed_display, over_licence, over_by, headroom,
// usage_percent and the widths of one bar.
void add_usage(nlohmann::json& ctx, const nlohmann::json& licensed_ips, long long counted);

}  // namespace tallywick::pages
