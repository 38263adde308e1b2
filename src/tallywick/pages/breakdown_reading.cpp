#include "tallywick/pages/breakdown_reading.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "tallywick/audit/record.h"
#include "tallywick/pages/examined.h"
#include "tallywick/pages/license_figures.h"
#include "tallywick/pages/scan_definitions.h"
#include "tallywick/sc/result_addresses.h"
#include "tallywick/web/csv.h"

namespace tallywick::pages {

using nlohmann::json;
using scans::Cause;
using scans::kCauseCount;
namespace keys = audit::keys;
namespace actions = audit::actions;

namespace {

struct CauseText {
  const char* title;
  const char* lever;
  const char* link;  // the page that lists them; empty: the breakdown's address download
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

void set_bounds(BreakdownReading& r) {
  auto& out = r.bounds;
  auto at = [&](Cause c) -> Bound& { return out[static_cast<std::size_t>(c)]; };
  // Addresses not read may belong to any cause.
  if (r.rows_incomplete || !r.counts.complete() || r.not_read != 0)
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
}

}  // namespace

std::string Bound::prefix() const {
  if (lower && upper) return "about ";
  if (lower) return "at least ";
  if (upper) return "up to ";
  return "";
}

std::string Bound::csv() const {
  if (lower && upper) return "unbounded";
  if (lower) return "at_least";
  if (upper) return "up_to";
  return "exact";
}

std::string share_text(long long part, long long whole) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return buf;
}

BreakdownReading read_breakdown(sc::TenableScClient& client, sc::CollectOptions options, int concurrency,
                                long long days) {
  BreakdownReading r;
  r.days = days;
  r.counts = sc::read_license_counts(client, concurrency);
  options.all = true;  // a breakdown of part of the rows would not add up
  options.end_when_unreachable = true;
  // Each row leaves only what the causes need of it as it arrives, and the
  // stored results are read once, for the plan and the causes alike.
  scans::BreakdownRows& rows = r.rows;
  // Room for what the server counts, taken only as rows fill it.
  rows = scans::BreakdownRows(days, std::nullopt,
                              static_cast<std::size_t>(std::clamp(r.counts.counted, 0LL, options.total)));
  const double reference = rows.reference();
  sc::RowsRead c =
      scan_rows(client, options, rows, [&](std::size_t n) { return scans::BreakdownRows(days, reference, n); });
  rows.settle();
  sc::StoredResults stored = sc::read_stored_results(client, concurrency);
  const std::vector<sc::ScanResultRow>& results = stored.results;
  std::vector<sc::HeldAddresses>& held = stored.held;
  // One index of what the results hold, for the plan and the causes alike.
  scans::HeldIndex index = scans::HeldIndex::taking(results, held);
  r.plan = scans::plan_reclaim(results, held, index, read_scan_definitions(client));
  std::vector<sc::ScanZone> zones;
  try {
    zones = client.list_scan_zones();
  } catch (const sc::ScError& e) {
    r.zones_error = e.what();  // the other causes still stand
  }
  r.no_zones = !r.zones_error && zones.empty();

  r.breakdown = scans::break_down(rows, results, index, r.plan, zones);
  const scans::Breakdown& b = r.breakdown;

  r.results_unreadable = r.plan.upper_bounds;
  r.zones_uncertain = !b.unread_ranges.empty() || r.zones_error.has_value();
  for (std::size_t i = 0; i < c.repos.size(); ++i) {
    const sc::RepoReading& rr = c.readings[i];
    if (!rr.cut && !rr.unread && !rr.error) continue;
    std::string why = rr.error ? *rr.error : rr.unread ? "not read: the row limit was reached" : "cut at the row limit";
    r.rows_problems.push_back({{"id", c.repos[i].id}, {"name", c.repos[i].name}, {"error", why}});
  }
  r.rows_seen = c.rows();
  r.total_reached = c.total_reached;
  r.rows_incomplete = !r.rows_problems.empty() || c.total_reached;
  r.not_read = r.counts.counted - b.addresses;
  set_bounds(r);
  r.exact = !r.rows_incomplete && !r.results_unreadable && !r.zones_uncertain && r.counts.complete() &&
            r.not_read == 0;

  const LicenceStanding s =
      licence_standing(r.counts.licensed_ips, r.counts.counted, r.counts.complete());
  // A share of an overage that is itself a lower bound would look whole.
  r.shares = s.over && s.complete && s.over_by > 0;
  r.over = r.shares ? s.over_by : 0;
  r.licensed = s.licensed;
  return r;
}

json breakdown_record(const BreakdownReading& r) {
  json record = {{keys::action, actions::breakdown_view},
                 {keys::days, r.days},
                 {keys::actual_ips_seen, r.counts.counted},
                 {keys::licensed_ips, r.counts.licensed_ips},
                 {keys::total_rows_seen, r.rows_seen},
                 {keys::results_examined, r.plan.results_examined},
                 {keys::unreadable, static_cast<long long>(r.plan.unreadable.size())},
                 {keys::complete, r.exact}};
  json causes_record = json::object();
  for (std::size_t i = 0; i < kCauseCount; ++i)
    causes_record[scans::cause_key(static_cast<Cause>(i))] = r.breakdown.counts[i];
  causes_record["not_read"] = r.not_read;
  record[keys::causes] = std::move(causes_record);
  add_count_record_keys(record, r.counts);
  return record;
}

namespace {

// What is left once a cause's addresses go, bounded the other way round: at
// least k going leaves at most counted - k.
std::string after_prefix(const Bound& b) {
  if (b.lower && b.upper) return "about ";
  if (b.lower) return "at most ";
  if (b.upper) return "at least ";
  return "";
}

}  // namespace

json breakdown_causes(const BreakdownReading& r) {
  json causes = json::array();
  // A share of the counted total is of what was counted or read, whichever is more, so it never passes 100 %.
  const long long whole = std::max(r.counts.counted, r.breakdown.addresses);
  for (std::size_t i = 0; i < kCauseCount; ++i) {
    const auto cause = static_cast<Cause>(i);
    const long long count = r.breakdown.counts[i];
    std::string list_href = "/breakdown?format=csv&cause=" + std::string(scans::cause_key(cause)) +
                            "&days=" + std::to_string(r.days);
    json c = {{"rank", static_cast<long long>(i + 1)},
              {"key", scans::cause_key(cause)},
              {"title", with_days(kCauses[i].title, r.days)},
              {"lever", with_days(kCauses[i].lever, r.days)},
              {"count", count},
              {"bound", r.bounds[i].prefix()},
              {"has_share", r.shares},
              {"share", r.shares ? share_text(count, r.over) : ""},
              {"share_of_counted", whole > 0 ? share_text(count, whole) : "0.0"},
              {"link", with_days(kCauses[i].link, r.days)},
              {"link_label", kCauses[i].link_label},
              {"has_link", *kCauses[i].link != '\0'},
              {"list_href", list_href}};
    // Against the overage: what part of it the cause is, never above the whole of it.
    c["ends_overage"] = r.shares && count >= r.over && !r.bounds[i].upper;
    c["may_end_overage"] = r.shares && count >= r.over && r.bounds[i].upper;
    c["part_of_overage"] = r.shares && count < r.over;
    // What removing the cause would bring the count to: only from a whole
    // count, and not for the current assets, which stay.
    const bool removable = cause != Cause::current && r.counts.complete() && r.counts.counted >= count;
    c["has_after"] = removable;
    if (removable) {
      const long long after = r.counts.counted - count;
      c["after"] = after;
      c["after_bound"] = after_prefix(r.bounds[i]);
      c["has_licence"] = r.licensed.has_value();
      // "Within" only when the figure cannot be higher than it says.
      const bool may_be_higher = r.bounds[i].lower;
      c["after_within"] = r.licensed && after <= *r.licensed && !may_be_higher;
      c["after_over"] = r.licensed && after > *r.licensed;
      c["after_over_by"] = r.licensed && after > *r.licensed ? after - *r.licensed : 0;
    }
    causes.push_back(std::move(c));
  }
  return causes;
}

std::string breakdown_csv(const BreakdownReading& r) {
  web::CsvWriter csv({"cause", "addresses", "share_of_overage", "bound", "title", "lever"});
  for (std::size_t i = 0; i < kCauseCount; ++i)
    csv.row({scans::cause_key(static_cast<Cause>(i)), std::to_string(r.breakdown.counts[i]),
             r.shares ? share_text(r.breakdown.counts[i], r.over) : "", r.bounds[i].csv(),
             with_days(kCauses[i].title, r.days), with_days(kCauses[i].lever, r.days)});
  if (r.not_read > 0)
    csv.row({"not_read", std::to_string(r.not_read), r.shares ? share_text(r.not_read, r.over) : "", "exact",
             "Counted by the server but in no row read", ""});
  return csv.take();
}

web::PageReply breakdown_addresses_download(BreakdownReading&& r, Cause c) {
  // The plan's candidates and sets are of no use to the list: let them go.
  r.plan = scans::ReclaimPlan();
  auto reading = std::make_shared<const BreakdownReading>(std::move(r));
  return web::csv_streamed_download("breakdown-addresses", [reading, c](const web::PageReply::PieceWriter& write) {
    constexpr std::size_t kPieceBytes = 64 * 1024;
    auto send = [&](const std::string& piece) {
      if (!piece.empty() && !write(piece)) throw std::runtime_error("the download was closed before its end");
    };
    web::CsvWriter csv({"repository_id", "ip", "cause"});
    const BreakdownReading& on = *reading;
    for (std::size_t i = 0; i < on.breakdown.cause_of.size(); ++i)
      if (on.breakdown.cause_of[i] == c) {
        scans::BreakdownAddress a = on.rows.address(i);
        csv.row({std::to_string(a.repository_id), a.ip, scans::cause_key(c)});
        if (csv.text().size() >= kPieceBytes) send(csv.take());
      }
    send(csv.take());
  });
}

}  // namespace tallywick::pages
