// What each recent import brought: for every stored result finished within
// the last N days, the addresses no result finished before it holds, largest
// first, so a sudden jump of the licence trend points at its cause.
#include <string>
#include <vector>

#include "tallywick/json_text.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/sc/result_addresses.h"
#include "tallywick/scans/arrivals.h"
#include "tallywick/web/csv.h"
#include "tallywick/web/heavy_views.h"

namespace tallywick::pages {

using scans::Arrivals;
using web::CsvWriter;

namespace {

// The window in days used when the request gives none; the two limits below bound what it may ask
// for, up to roughly ten years.
constexpr long long kDefaultDays = 30;
constexpr long long kMinDays = 1;
constexpr long long kMaxDays = 3650;
// Bounds the rows of the page's table only: the CSV and the totals still cover the whole list.
constexpr std::size_t kShownCap = 500;
// Imports the audit record names for the licence trend's marks: the largest.
constexpr std::size_t kRecordedCap = 50;

// Exact only with a stored earlier run of its scan and no unread result that
// may have held the same addresses.
bool exact_figure(const Arrivals& a, const scans::Arrival& r) { return r.exact && !a.upper_bounds; }

// One row for each recent result, without the page's cap. The last column says how to read the
// count before it; a.upper_bounds turns every row to "up to", even one whose own r.exact holds.
std::string arrivals_csv(const Arrivals& a) {
  CsvWriter csv({"result_id", "scan_name", "repository", "finished", "new_addresses", "figure"});
  for (const auto& r : a.recent)
    csv.row({std::to_string(r.result_id), r.scan_name, r.repository, web::csv_time(r.finished),
             std::to_string(r.new_addresses), exact_figure(a, r) ? "exact" : "up to"});
  return csv.take();
}

// Reads and works out everything first, then writes the audit record, and only then chooses
// between CSV and page, so both forms leave the same record.
PageReply arrivals_view(Page& page) {
  const PageRequest& req = page.req;
  TenableScClient& client = page.client();
  const web::DayCount entered = req.day_count(kDefaultDays, kMinDays, kMaxDays);
  json& ctx = page.ctx;
  // This assignment replaces the whole context, so the day count has to be added after it.
  // "loaded" stays false until the last figures are in.
  ctx = {{"error", nullptr}, {"loaded", false}};
  entered.add_to(ctx);
  // Results older than the window are read as well: an address is new only if no result finished
  // earlier holds it, so reading just the window would count long-known addresses as arrivals.
  const sc::StoredResults stored = sc::read_stored_results(client, req.concurrency);
  // A rolling window counted back in seconds from this moment, not from midnight: 30 days is
  // 2,592,000 seconds.
  const long long since = now_epoch() - entered.days * 86400;
  Arrivals a = scans::recent_arrivals(stored.results, stored.held, since);

  json named = json::array();
  for (const auto& r : a.recent) {
    // Stopping at the first zero relies on the list being sorted largest first. Counts of 900, 40,
    // 0, 0 record two entries; 60 results that all brought something record 50.
    if (named.size() >= kRecordedCap || r.new_addresses == 0) break;
    named.push_back({{keys::result_id, r.result_id}, {"scan_name", r.scan_name}, {"finished", r.finished},
                     {"new_addresses", r.new_addresses}, {"exact", exact_figure(a, r)}});
  }
  page.audit({{keys::days, entered.days},
              {keys::results_examined, a.results_examined},
              {keys::unreadable, static_cast<long long>(a.unread.size())},
              {keys::arrivals, std::move(named)}});
  // Returns before the table is built, so the download is not cut at kShownCap.
  if (page.wants_csv()) return page.csv(arrivals_csv(a));

  json rows = json::array();
  for (std::size_t i = 0; i < a.recent.size() && i < kShownCap; ++i) {
    const auto& r = a.recent[i];
    // "exact" and "baseline" can differ: with an unread result a row that has its own baseline
    // still loses "exact", and the two flags let the template tell the cases apart. The rank is
    // the position from 1, so equal counts get different ranks.
    rows.push_back({{"rank", static_cast<long long>(i + 1)},
                    {"result_id", r.result_id},
                    {"name", r.name},
                    {"scan_name", r.scan_name},
                    {"has_name", !r.name.empty() && r.name != r.scan_name},
                    {"repository", r.repository},
                    {"finished", r.finished},
                    {"held", r.held},
                    {"new_addresses", r.new_addresses},
                    {"exact", exact_figure(a, r)},
                    {"baseline", r.exact}});
  }
  json unread = json::array();
  for (const auto& u : a.unread)
    unread.push_back({{"result_id", u.result_id},
                      {"scan_name", u.scan_name},
                      {"error", u.error},
                      {"error_more_html", error_more_html(u.error, u.words)}});
  ctx["arrivals"] = std::move(rows);
  // Taken from the full list, as rows is capped and already moved from. With 620 recent results
  // this is 620, "shown" is 500 and "capped" is true.
  ctx["arrival_count"] = static_cast<long long>(a.recent.size());
  ctx["has_arrivals"] = !a.recent.empty();
  ctx["capped"] = a.recent.size() > kShownCap;
  ctx["shown"] = std::min(a.recent.size(), kShownCap);
  // Adds upper-bound figures to exact ones, so the sum is itself only an upper bound once
  // upper_sum is above zero; both parts are passed on separately too.
  ctx["brought"] = a.exact_sum + a.upper_sum;
  ctx["exact_sum"] = a.exact_sum;
  ctx["upper_sum"] = a.upper_sum;
  ctx["results_examined"] = a.results_examined;
  ctx["unread"] = std::move(unread);
  ctx["unread_count"] = static_cast<long long>(a.unread.size());
  ctx["has_unread"] = !a.unread.empty();
  ctx["upper_bounds"] = a.upper_bounds;
  // The same start the arrivals were worked out with, not a second reading of the clock.
  ctx["since"] = since;
  ctx["loaded"] = true;
  ctx["csv_href"] = web::csv_href(req);
  return page.render();
}

}  // namespace

// Reached from the licence page, whose trend it explains.
const PageRegistration kPages{[](Router& r) {
                                r.add("GET", "/arrivals",
                                      framed({.template_name = "arrivals.html",
                                              .needs_settings = true,
                                              .heavy = true,  // it reads every stored result
                                              .csv_name = "arrivals",
                                              .audit_action = actions::arrivals_view,
                                              .error_lead = "The scan results could not be read."},
                                             arrivals_view));
                              },
                              {{"arrivals.html", "What recent results brought", "license"}}};

}  // namespace tallywick::pages
