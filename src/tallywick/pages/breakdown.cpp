// Why the server is over its licence: every counted address in one cause, the
// first that applies, set against the overage. Each cause is found by the code
// of the page that lists it (reclaim plan, stale, churn, zones), so the
// figures agree with theirs.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/json_text.h"
#include "tallywick/pages/breakdown_reading.h"
#include "tallywick/pages/examined.h"
#include "tallywick/pages/license_figures.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/pages/scan_definitions.h"
#include "tallywick/sc/collect_rows.h"
#include "tallywick/sc/license_counts.h"
#include "tallywick/sc/result_addresses.h"
#include "tallywick/scans/breakdown.h"
#include "tallywick/scans/reclaim_plan.h"
#include "tallywick/text.h"
#include "tallywick/web/csv.h"
#include "tallywick/web/heavy_views.h"

namespace tallywick::pages {

using scans::Breakdown;
using scans::Cause;
using web::csv_download;
using web::wants_csv;

namespace {

constexpr long long kDefaultDays = kBreakdownDefaultDays;
constexpr long long kMinDays = 1;
constexpr long long kMaxDays = 36500;

// Everything shown, recorded or downloaded comes from one BreakdownReading, so the three agree
// with each other. The cause parameter is checked before that reading starts, so an unknown one is
// refused without the long read of the server.
PageReply breakdown_view(Page& page) {
  const PageRequest& req = page.req;
  // An empty field is the default; anything else must be a day count.
  const web::DayCount entered = req.day_count(kDefaultDays, kMinDays, kMaxDays);
  const long long days = entered.days;
  std::optional<std::string> listing = req.query_value("cause");
  // Empty both when no cause was asked for and when the key is unknown; listing tells the two
  // apart. Only a CSV request is refused for an unknown key, a page request ignores it.
  std::optional<Cause> list_cause = listing ? scans::cause_from_key(*listing) : std::nullopt;
  // An address list of a cause that does not exist is no request for the whole table.
  if (wants_csv(req) && listing && !list_cause)
    return PageReply::text(400, "No such cause: the address lists are of the causes the breakdown page names.\n");
  json& ctx = page.ctx;
  ctx = {{"error", nullptr}, {"loaded", false}};
  entered.add_to(ctx);
  // The costly step: counts, rows, stored results and zones are all read here. A failed zone list
  // does not end it but comes back in r.zones_error, with the other causes still worked out.
  BreakdownReading r = read_breakdown(page.client(), collect_options(req), req.concurrency, days);
  // These three refer into r, so they hold only until r is moved into the address download below,
  // which returns at once.
  const sc::LicenseCounts& counts = r.counts;
  const Breakdown& b = r.breakdown;
  const scans::ReclaimPlan& plan = r.plan;

  LicenceFigures(counts.licensed_ips, counts.counted, counts.complete()).add_to(ctx);
  add_count_context(ctx, counts);
  // When shares is false, over is 0, so any share_text call that divides by it must be guarded by
  // shares.
  const bool shares = r.shares;
  const long long over = r.over;

  // Written before the CSV branches so that each form of answer is recorded, and while r is still
  // whole.
  page.audit(breakdown_record(r));

  // Has to come before the plain CSV test, which would also match and send the whole table. The
  // reading is moved because the rows are streamed after this function has returned.
  if (page.wants_csv() && list_cause) return breakdown_addresses_download(std::move(r), *list_cause);
  if (page.wants_csv()) return page.csv(breakdown_csv(r));

  json causes = breakdown_causes(r);
  ctx["causes"] = std::move(causes);
  ctx["loaded"] = true;
  ctx["counted"] = counts.counted;
  ctx["repo_n"] = counts.repo_n;
  ctx["addresses_read"] = b.addresses;
  ctx["exact"] = r.exact;
  // r.not_read is counted minus read and may be negative, so it is split into two figures that are
  // never both above zero. Counted 1000 and read 980 gives not_read 20; counted 1000 and read 1010
  // gives not_read 0 and read_beyond_count 10.
  ctx["not_read"] = r.not_read > 0 ? r.not_read : 0;
  ctx["has_not_read"] = r.not_read > 0;
  // Left empty without a usable overage. With 50 addresses not read and an overage of 200 it reads
  // "25.0".
  ctx["share_not_read"] = shares && r.not_read > 0 ? share_text(r.not_read, over) : "";
  ctx["read_beyond_count"] = r.not_read < 0 ? -r.not_read : 0;
  ctx["has_read_beyond_count"] = r.not_read < 0;
  ctx["rows_incomplete"] = r.rows_incomplete;
  ctx["rows_problems"] = r.rows_problems;
  ctx["total_reached"] = r.total_reached;
  ctx["shares"] = shares;
  ctx["results_examined"] = plan.results_examined;
  ctx["plan_total"] = plan.total_slots;
  ctx["freed_not_in_rows"] = b.freed_not_in_rows;
  ctx["has_freed_not_in_rows"] = b.freed_not_in_rows > 0;
  json unreadable = json::array();
  for (const auto& u : plan.unreadable) {
    json j = scans::to_json(u);
    j["error_more_html"] = error_more_html(u.error, u.words);
    unreadable.push_back(std::move(j));
  }
  ctx["unreadable"] = std::move(unreadable);
  ctx["unreadable_count"] = static_cast<long long>(plan.unreadable.size());
  ctx["results_unreadable"] = r.results_unreadable;
  json ranges = json::array();
  for (const auto& u : b.unread_ranges) ranges.push_back({{"zone_id", u.zone_id}, {"zone_name", u.zone_name}, {"range", u.range}});
  ctx["unread_ranges"] = std::move(ranges);
  ctx["has_unread_ranges"] = !b.unread_ranges.empty();
  // Null means the zone list was read. no_zones is true only for a list that was read and came
  // back empty, so it never goes together with an error here.
  ctx["zones_error"] = r.zones_error ? json(*r.zones_error) : json(nullptr);
  ctx["no_zones"] = r.no_zones;
  ctx["not_ipv4"] = b.not_ipv4;
  // Carries the day count in use but no cause, so it leads to the table of all causes; the address
  // lists have their own links, made in breakdown_causes.
  ctx["csv_href"] = "/breakdown?format=csv&days=" + std::to_string(days);
  return page.render();
}

}  // namespace

const PageRegistration kPages{
    [](Router& r) {
      r.add("GET", "/breakdown",
            framed({.template_name = "breakdown.html",
                    .needs_settings = true,
                    .heavy = true,  // it reads the whole estate
                    .csv_name = "breakdown",
                    .audit_action = actions::breakdown_view,
                    .error_lead = "The breakdown could not be made."},
                   breakdown_view));
    },
    {{"breakdown.html", "Breakdown", "breakdown"}},
    {{35, "breakdown", "Breakdown", "/breakdown"}}};

}  // namespace tallywick::pages
