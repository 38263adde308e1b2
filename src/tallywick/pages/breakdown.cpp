// Why the server is over its licence: every counted address in one cause, the
// first that applies, set against the overage. Each cause is found by the code
// of the page that lists it (reclaim plan, stale, churn, zones), so the
// figures agree with theirs.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/json_text.h"
#include "tallywick/pages/day_count.h"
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
using scans::kCauseCount;
using web::CsvWriter;
using web::csv_download;
using web::wants_csv;

namespace {

constexpr long long kDefaultDays = 90;
constexpr long long kMaxDays = 36500;

// How far a figure can be trusted: "at least" when more addresses may belong
// to it, "up to" when some of it may belong elsewhere.
struct Bound {
  bool lower = false;
  bool upper = false;
  std::string prefix() const {
    if (lower && upper) return "about ";
    if (lower) return "at least ";
    if (upper) return "up to ";
    return "";
  }
  std::string csv() const {
    if (lower && upper) return "unbounded";
    if (lower) return "at_least";
    if (upper) return "up_to";
    return "exact";
  }
};

struct CauseText {
  const char* title;
  const char* lever;
  const char* link;  // the page that lists them; empty: this page's address download
  const char* link_label;
};

// The lever is what to do in Tenable.sc; {days} is replaced by the day count.
const std::array<CauseText, kCauseCount> kCauses = {{
    {"Freed by deleting Reclaim's candidates together",
     "Delete these stored scan results (Scans › Scan Results); the count drops once they are gone.", "/reclaim",
     "Reclaim"},
    {"Not scanned for {days} days or more",
     "Set the repository's vulnerability data lifetime to {days} days (Repositories › Data Expiration); the nightly "
     "clean-up then ages these addresses out.",
     "/stale?days={days}&all=1", "Stale IPs"},
    {"Older address of a hostname that also holds a newer one (DHCP churn)",
     "Give the repository that receives DHCP ranges a shorter vulnerability data lifetime, so a host's old "
     "addresses age out after it moves.",
     "/churn?all=1", "DHCP churn"},
    {"Outside every scan zone's ranges",
     "Narrow the scans' targets to the scan zones, or widen a zone that should cover them (Resources › Scan Zones); "
     "the data already stored ages out with the data lifetime.",
     "/scan-zones", "Scan zones"},
    {"Held by no stored scan result",
     "Agents, passive data or results already deleted: only the repository's vulnerability data lifetime removes "
     "them.",
     "", ""},
    {"The rest: current assets", "Addresses that are scanned and current: they need the licence.", "", ""},
}};

std::string with_days(std::string text, long long days) {
  const std::string mark = "{days}";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
    text.replace(at, mark.size(), std::to_string(days));
  return text;
}

std::string share_text(long long part, long long whole) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return buf;
}

std::string addresses_csv(const scans::BreakdownRows& rows, const Breakdown& b, Cause c) {
  CsvWriter csv({"repository_id", "ip", "cause"});
  for (std::size_t i = 0; i < b.cause_of.size(); ++i)
    if (b.cause_of[i] == c) {
      scans::BreakdownAddress a = rows.address(i);
      csv.row({std::to_string(a.repository_id), a.ip, scans::cause_key(c)});
    }
  return csv.take();
}

struct Readings {
  bool rows_incomplete = false;
  bool results_unreadable = false;
  bool zones_uncertain = false;
  bool count_incomplete = false;
  long long not_read = 0;  // counted, but in no row read
};

std::array<Bound, kCauseCount> bounds(const Readings& r) {
  std::array<Bound, kCauseCount> out{};
  auto at = [&](Cause c) -> Bound& { return out[static_cast<std::size_t>(c)]; };
  // Addresses not read may belong to any cause.
  if (r.rows_incomplete || r.count_incomplete || r.not_read != 0)
    for (auto& b : out) b.lower = true;
  if (r.results_unreadable) {
    // An unreadable result may hold what the plan frees (which then falls to a
    // later cause) and what no readable result holds.
    at(Cause::reclaim).upper = true;
    for (Cause c : {Cause::stale, Cause::churn, Cause::outside_zones, Cause::no_result, Cause::current})
      at(c).lower = true;
    at(Cause::no_result).upper = true;
  }
  if (r.zones_uncertain) {
    at(Cause::outside_zones).upper = true;
    at(Cause::no_result).lower = true;
    at(Cause::current).lower = true;
  }
  return out;
}

PageReply breakdown_view(const PageRequest& req) {
  auto client = _get_client();
  if (!client) return PageReply::redirect("/settings");
  // An empty field is the default; anything else must be a day count.
  const DayCount entered = day_count(req, kDefaultDays, 1, kMaxDays);
  const long long days = entered.days;
  const json days_rejected = entered.refused ? json(entered.entered) : json(nullptr);
  std::optional<std::string> listing = req.query_value("cause");
  std::optional<Cause> list_cause = listing ? scans::cause_from_key(*listing) : std::nullopt;
  may_stream("breakdown.html");
  web::HeavyViewTurn turn;  // it reads the whole estate: a few such views at a time

  json ctx = {{"error", nullptr},
              {"days", days},
              {"default_days", kDefaultDays},
              {"max_days", kMaxDays},
              {"days_rejected", days_rejected},
              {"loaded", false}};
  try {
    sc::LicenseCounts counts = sc::read_license_counts(*client, req.concurrency);
    sc::CollectOptions options = collect_options(req);
    options.all = true;  // a breakdown of part of the rows would not add up
    // Each row leaves only what the causes need of it as it arrives, and the
    // stored results are read once, for the plan and the causes alike.
    scans::BreakdownRows rows(days);
    const double reference = rows.reference();
    sc::RowsRead c = scan_rows(*client, options, rows,
                               [&](std::size_t n) { return scans::BreakdownRows(days, reference, n); });
    rows.settle();
    std::vector<sc::ScanResultRow> results = client->list_scan_results();
    std::vector<long long> ids;
    ids.reserve(results.size());
    for (const auto& r : results) ids.push_back(r.id);
    std::vector<sc::HeldAddresses> held = sc::read_result_addresses(*client, ids, req.concurrency);
    scans::ReclaimPlan plan = scans::plan_reclaim(results, held, read_scan_definitions(*client));
    std::vector<sc::ScanZone> zones;
    std::optional<std::string> zones_error;
    try {
      zones = client->list_scan_zones();
    } catch (const ScError& e) {
      zones_error = e.what();  // the other causes still stand
    }

    Breakdown b = scans::break_down(rows, results, held, plan, zones);

    Readings readings;
    readings.count_incomplete = !counts.complete();
    readings.results_unreadable = plan.upper_bounds;
    readings.zones_uncertain = !b.unread_ranges.empty() || zones_error.has_value();
    json rows_problems = json::array();
    for (std::size_t i = 0; i < c.repos.size(); ++i) {
      const sc::RepoReading& r = c.readings[i];
      if (!r.cut && !r.unread && !r.error) continue;
      std::string why = r.error ? *r.error : r.unread ? "not read: the row limit was reached" : "cut at the row limit";
      rows_problems.push_back({{"id", c.repos[i].id}, {"name", c.repos[i].name}, {"error", why}});
    }
    readings.rows_incomplete = !rows_problems.empty() || c.total_reached;
    readings.not_read = counts.counted - b.addresses;
    const auto bound = bounds(readings);
    const bool exact = !readings.rows_incomplete && !readings.results_unreadable && !readings.zones_uncertain &&
                       !readings.count_incomplete && readings.not_read == 0;

    const json licensed_ips = json::parse(counts.licensed_ips.dump());
    add_usage(ctx, licensed_ips, counts.counted, counts.complete());
    add_count_context(ctx, counts);
    // A share of an overage that is itself a lower bound would look whole.
    const bool shares = ctx.value("over_licence", false) && counts.complete() && ctx.value("over_by", 0LL) > 0;
    const long long over = shares ? ctx["over_by"].get<long long>() : 0;

    json record = {{keys::action, actions::breakdown_view},
                   {keys::days, days},
                   {keys::actual_ips_seen, counts.counted},
                   {keys::licensed_ips, licensed_ips},
                   {keys::total_rows_seen, c.rows()},
                   {keys::results_examined, plan.results_examined},
                   {keys::unreadable, static_cast<long long>(plan.unreadable.size())},
                   {keys::complete, exact}};
    json causes_record = json::object();
    for (std::size_t i = 0; i < kCauseCount; ++i) causes_record[scans::cause_key(static_cast<Cause>(i))] = b.counts[i];
    causes_record["not_read"] = readings.not_read;
    record[keys::causes] = std::move(causes_record);
    add_count_record_keys(record, counts);
    _audit(record);

    if (wants_csv(req) && list_cause) return csv_download(addresses_csv(rows, b, *list_cause), "breakdown-addresses");
    if (wants_csv(req)) {
      CsvWriter csv({"cause", "addresses", "share_of_overage", "bound", "title", "lever"});
      for (std::size_t i = 0; i < kCauseCount; ++i)
        csv.row({scans::cause_key(static_cast<Cause>(i)), std::to_string(b.counts[i]),
                 shares ? share_text(b.counts[i], over) : "", bound[i].csv(), with_days(kCauses[i].title, days),
                 with_days(kCauses[i].lever, days)});
      if (readings.not_read > 0)
        csv.row({"not_read", std::to_string(readings.not_read), shares ? share_text(readings.not_read, over) : "",
                 "exact", "Counted by the server but in no row read", ""});
      return csv_download(csv.take(), "breakdown");
    }

    json causes = json::array();
    for (std::size_t i = 0; i < kCauseCount; ++i) {
      const auto cause = static_cast<Cause>(i);
      std::string list_href = "/breakdown?format=csv&cause=" + std::string(scans::cause_key(cause)) +
                              "&days=" + std::to_string(days);
      causes.push_back({{"rank", static_cast<long long>(i + 1)},
                        {"key", scans::cause_key(cause)},
                        {"title", with_days(kCauses[i].title, days)},
                        {"lever", with_days(kCauses[i].lever, days)},
                        {"count", b.counts[i]},
                        {"bound", bound[i].prefix()},
                        {"has_share", shares},
                        {"share", shares ? share_text(b.counts[i], over) : ""},
                        {"link", with_days(kCauses[i].link, days)},
                        {"link_label", kCauses[i].link_label},
                        {"has_link", *kCauses[i].link != '\0'},
                        {"list_href", list_href}});
    }
    ctx["causes"] = std::move(causes);
    ctx["loaded"] = true;
    ctx["counted"] = counts.counted;
    ctx["repo_n"] = counts.repo_n;
    ctx["addresses_read"] = b.addresses;
    ctx["exact"] = exact;
    ctx["not_read"] = readings.not_read > 0 ? readings.not_read : 0;
    ctx["has_not_read"] = readings.not_read > 0;
    ctx["share_not_read"] = shares && readings.not_read > 0 ? share_text(readings.not_read, over) : "";
    ctx["read_beyond_count"] = readings.not_read < 0 ? -readings.not_read : 0;
    ctx["has_read_beyond_count"] = readings.not_read < 0;
    ctx["rows_incomplete"] = readings.rows_incomplete;
    ctx["rows_problems"] = std::move(rows_problems);
    ctx["total_reached"] = c.total_reached;
    ctx["shares"] = shares;
    ctx["results_examined"] = plan.results_examined;
    ctx["plan_total"] = plan.total_slots;
    ctx["freed_not_in_rows"] = b.freed_not_in_rows;
    ctx["has_freed_not_in_rows"] = b.freed_not_in_rows > 0;
    json unreadable = json::array();
    for (const auto& u : plan.unreadable) unreadable.push_back(scans::to_json(u));
    ctx["unreadable"] = std::move(unreadable);
    ctx["unreadable_count"] = static_cast<long long>(plan.unreadable.size());
    ctx["results_unreadable"] = readings.results_unreadable;
    json ranges = json::array();
    for (const auto& r : b.unread_ranges) ranges.push_back({{"zone_id", r.zone_id}, {"zone_name", r.zone_name}, {"range", r.range}});
    ctx["unread_ranges"] = std::move(ranges);
    ctx["has_unread_ranges"] = !b.unread_ranges.empty();
    ctx["zones_error"] = zones_error ? json(*zones_error) : json(nullptr);
    ctx["zones_applied"] = b.zones_applied;
    ctx["no_zones"] = !zones_error && zones.empty();
    ctx["not_ipv4"] = b.not_ipv4;
    ctx["csv_href"] = "/breakdown?format=csv&days=" + std::to_string(days);
  } catch (const ScError& e) {
    ctx["error"] = e.what();
  }
  return PageReply::page("breakdown.html", std::move(ctx));
}

}  // namespace

const PageRegistration kPages{
    [](Router& r) { r.add("GET", "/breakdown", breakdown_view); },
    {{"breakdown.html", "Breakdown", "breakdown"}},
    {{35, "breakdown", "Breakdown", "/breakdown"}}};

}  // namespace tallywick::pages
