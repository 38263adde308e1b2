#pragma once
// Licensed against counted IPs as the licence page shows them; shared with
// the pages that set other figures beside them.
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/audit/license_trend.h"
#include "tallywick/sc/license_counts.h"


namespace tallywick::pages {

using nlohmann::json;

// The licensed IP count as a whole number, whether sent as a number or a
// numeric text; nothing for null, other texts and fractions.
std::optional<long long> licensed_number(const nlohmann::json& v);

// Licensed against counted as figures: what the pages, the check and the
// report all weigh. A count that is not `complete` is a lower bound: it is
// over when it is already above the licence, and never has headroom or a
// percentage.
struct LicenceStanding {
  std::optional<long long> licensed;  // the licence as a whole number
  long long counted = 0;
  bool complete = true;
  bool over = false;
  long long over_by = 0;              // at least this much when not complete
  std::optional<long long> headroom;  // a whole count within a known licence only
  std::optional<double> percent;      // to one decimal; a whole count and a licence above 0
};
LicenceStanding licence_standing(const nlohmann::json& licensed_ips, long long counted, bool complete);

// Licensed against counted as the pages show them: the standing, and the
// licence as the server stated it. The licensed figure is drawn by
// `_licensed_figure.html`, the counted figure by `_counted_figure.html`, the
// overage by `_over_figure.html` and the headroom by `_headroom_figure.html`.
struct LicenceFigures {
  LicenceStanding standing;
  nlohmann::json licensed_ips;  // as the server stated it

  LicenceFigures(const nlohmann::json& licensed_ips, long long counted, bool complete = true);

  // has_licensed_number, licensed_number, licensed_ips_reported,
  // licensed_display, counted_ips, over_licence, over_by, within_unknown, headroom,
  // usage_percent and the widths of one bar, and show_headroom, show_percent,
  // show_bar, count_incomplete. A count that is not complete never yields
  // headroom, a percentage or "within the licence".
  void add_to(nlohmann::json& ctx) const;
};

// Added audit keys of a record that carries counted IPs: licensed_ips_source,
// server_active_ips, count_incomplete and count_failed_repos ([{id, name}]).
void add_count_record_keys(nlohmann::json& record, const sc::LicenseCounts& counts);
// count_incomplete and count_failed_repos alone (pages that count without the licence).
void add_count_failure_keys(nlohmann::json& record, const std::vector<sc::CountFailure>& failed);

// The licence page's audit record of one reading (license_view with the
// count keys above); the check adds where it came from.
nlohmann::json license_view_record(const sc::LicenseCounts& counts);

// The licence trend as the licence page reads it: the newest readings of the
// audit log, so a long log costs no more than its tail.
audit::TrendTail read_license_trend();

// The trend chart's values (has_chart, the geometry, forecast {said, text,
// basis, readings, days}) with the chart itself as chart_html; `links` makes
// its marks link to the program's pages (not in the report, which stands alone).
nlohmann::json license_trend_view(std::optional<long long> licensed_now, bool links);

// Template values on how the count was made: count_failures ([{id, name,
// error}]), the licensed number's source, the status record's licence state,
// and the server's own count (server_active_ips) beside the sum.
void add_count_context(nlohmann::json& ctx, const sc::LicenseCounts& counts);

}  // namespace tallywick::pages
