// Stale IPs, DHCP churn and the subnet breakdown: each view reads every row
// of every repository afresh into one analysis, which keeps only what it needs
// of each row as it arrives, and shows a capped list with its full total.
#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tallywick/analysis/churn.h"
#include "tallywick/analysis/cidr.h"
#include "tallywick/analysis/row_links.h"
#include "tallywick/analysis/stale.h"
#include "tallywick/json_text.h"
#include "tallywick/pages/examined.h"
#include "tallywick/pages/list_csv.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/pages/readable_os.h"
#include "tallywick/sc/collect_rows.h"
#include "tallywick/text.h"
#include "tallywick/web/csv.h"
#include "tallywick/web/heavy_views.h"
#include "tallywick/web/page.h"
#include "tallywick/web/page_client.h"
#include "tallywick/web/render.h"
#include "tallywick/web/stream.h"
#include "tallywick/web/table_data.h"

namespace tallywick::pages {

using web::csv_href;

using sc::IpRow;
using sc::RowsRead;

namespace {

// What a template is given at most, whatever the server holds.
constexpr std::size_t kStaleCap = web::kFirstRows;
constexpr std::size_t kChurnCap = web::kFirstRows;
constexpr long long kBucketLimit = 80;

constexpr long long kDefaultDays = analysis::kDefaultStaleDays;
constexpr long long kDefaultMask = 24;
constexpr long long kMinMask = 8;
constexpr long long kMaxMask = 32;

// A whole-number query parameter, `fallback` when it is missing. Anything else
// throws, which ends the request with the generic 500 before the server is
// asked. Digits beyond the integer range saturate: they are still a whole
// number, only one that every clamp below moves anyway.
long long query_number(const PageRequest& req, const char* name, long long fallback) {
  std::optional<std::string> raw = req.query_value(name);
  if (!raw) return fallback;
  if (auto n = text::whole_number(*raw)) return *n;
  std::string_view t = text::trim(*raw);
  bool negative = !t.empty() && t[0] == '-';
  std::size_t digits = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  if (digits < t.size() && std::all_of(t.begin() + static_cast<std::ptrdiff_t>(digits), t.end(),
                                       [](char c) { return c >= '0' && c <= '9'; }))
    return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  throw std::invalid_argument(std::string("query parameter ") + name + " is not a whole number");
}

RepoNames repo_names(const std::vector<RepoSummary>& repos) {
  RepoNames out;
  for (const RepoSummary& r : repos) out[r.id] = r.name;
  return out;
}

// Longest repository name copied into each listed entry: a server could send
// a name of many megabytes, and one copy per row would multiply it.
constexpr std::size_t kEntryNameChars = 200;

// Templates cannot index a map by a value, so each entry carries its name.
std::string repo_name(const RepoNames& names, long long id) {
  auto it = names.find(id);
  if (it == names.end()) return "#" + std::to_string(id);
  return text::utf8_shortened(it->second, kEntryNameChars);
}

// A stale or untimed address as its table row shows it, for the page's own
// first rows and tables.js alike.
const web::TableFields kStaleFields = {
    {"ip", "repository_id", "ip_path", "host", "has_host", "os", "has_os", "os_name", "repo_name", "days_stale",
     "days_stale_num", "last_seen", "last_seen_date", "last_seen_ago"},
    {"ip", "host", "os", "os_name", "repo_name"}};

json stale_row(const analysis::StaleIp& e, const RepoNames& names, long long now) {
  const std::string& host = e.dns.empty() ? e.netbios : e.dns;
  return json::array({e.ip, e.repository_id, percent_encode(e.ip), host, !host.empty(), e.os, !e.os.empty(),
                      readable_os(e.os), repo_name(names, e.repository_id), e.days_stale,
                      web::format_count(e.days_stale), e.last_seen, web::format_date(e.last_seen),
                      web::format_age(e.last_seen, now)});
}

// The first entries for the page's HTML: each record with its row's fields.
json stale_rows(const std::vector<analysis::StaleIp>& items, const RepoNames& names, long long now) {
  json out = json::array();
  for (std::size_t i = 0; i < items.size() && i < kStaleCap; ++i) {
    json v = analysis::to_json(items[i]);
    v.update(web::row_object(kStaleFields, stale_row(items[i], names, now)));
    out.push_back(std::move(v));
  }
  return out;
}

// Stale and untimed entries for tables.js, up to the rows a page carries for it.
std::string stale_data(const std::vector<analysis::StaleIp>& items, const RepoNames& names, long long now) {
  web::TableData data(kStaleFields);
  for (const analysis::StaleIp& e : items) {
    if (data.rows() >= web::kScriptRows) break;
    data.add(stale_row(e, names, now));
  }
  return data.finish();
}

// A host on several addresses as its table row shows it; each address is a
// chip, the one scanned last marked.
const web::TableFields kChurnFields = {
    {"hostname", "repository_id", "repo_name", "ip_count", "ip_count_num", "ips", "latest", "chips", "first_seen",
     "first_seen_date", "last_seen", "last_seen_date"},
    {"hostname", "repo_name", "ips", "latest"}};

json churn_row(const analysis::ChurnGroup& g, const std::string& latest, const RepoNames& names) {
  json chips = json::array();
  for (const auto& ip : g.ips) chips.push_back({{"ip", ip}, {"ip_path", percent_encode(ip)}, {"latest", ip == latest}});
  return json::array({g.hostname, g.repository_id, repo_name(names, g.repository_id), g.ip_count,
                      web::format_count(g.ip_count), g.ips, latest, std::move(chips), g.first_seen,
                      web::format_date(g.first_seen), g.last_seen, web::format_date(g.last_seen)});
}

PageReply stale_view(Page& page) {
  const PageRequest& req = page.req;
  long long days = std::max(1LL, query_number(req, "days", kDefaultDays));
  json& ctx = page.ctx;
  ctx = {{"stale", json::array()},        {"days", days},
         {"total_stale", 0},              {"error", nullptr},
         {"no_timestamp", json::array()},
         {"total_no_timestamp", 0}};
  ctx["examine_all"] = examine_all(req);
  // One reference time for every repository's rows.
  analysis::StaleScan scan(days);
  const double reference = scan.reference();
  RowsRead c = scan_rows(page.client(), collect_options(req), scan,
                         [&](std::size_t) { return analysis::StaleScan(days, reference); });
  std::vector<analysis::StaleIp> stale = scan.take_stale();
  std::vector<analysis::StaleIp> untimed = scan.take_untimed();

  page.audit({{keys::days, days},
              {keys::no_timestamp, untimed.size()},
              {keys::stale_found, stale.size()},
              {keys::total_rows_seen, c.rows()}});
  if (page.wants_csv()) return page.csv(stale_csv(stale, untimed, repo_names(c.repos)));

  const RepoNames names = repo_names(c.repos);
  const long long now = now_epoch();
  ctx["stale_data"] = stale_data(stale, names, now);
  ctx["no_timestamp_data"] = stale_data(untimed, names, now);
  ctx["stale"] = stale_rows(stale, names, now);
  ctx["total_stale"] = stale.size();
  ctx["no_timestamp"] = stale_rows(untimed, names, now);
  ctx["total_no_timestamp"] = untimed.size();

  ctx["loaded"] = true;
  Examined::of(req, c).add_to(ctx);
  ctx["total_rows_seen"] = c.rows();
  ctx["repo_count"] = c.repos.size();
  ctx["has_stale"] = !stale.empty();
  ctx["has_no_timestamp"] = !untimed.empty();
  ctx["stale_shown"] = std::min(stale.size(), kStaleCap);
  ctx["stale_capped"] = stale.size() > kStaleCap;
  ctx["no_timestamp_shown"] = std::min(untimed.size(), kStaleCap);
  ctx["no_timestamp_capped"] = untimed.size() > kStaleCap;
  ctx["script_rows"] = web::kScriptRows;
  ctx["stale_script_cut"] = stale.size() > web::kScriptRows;
  ctx["no_timestamp_script_cut"] = untimed.size() > web::kScriptRows;
  ctx["oldest_days"] = stale.empty() ? 0 : stale.front().days_stale;
  ctx["csv_href"] = csv_href(req);
  return page.render();
}

PageReply churn_view(Page& page) {
  const PageRequest& req = page.req;
  // Only these on a server error: the template copes without the rest.
  page.ctx = {{"groups", json::array()}};
  json ctx;
  const sc::CollectOptions options = collect_options(req);
  analysis::ChurnScan scan(static_cast<std::size_t>(options.total));
  RowsRead c = scan_rows(page.client(), options, scan, [](std::size_t rows) { return analysis::ChurnScan(rows); });
  std::vector<analysis::ChurnGroup> groups = scan.groups(2);
  scan = analysis::ChurnScan();  // what the groups do not hold goes before the page is made

  page.audit({{keys::groups_found, groups.size()}, {keys::total_rows_seen, c.rows()}});
  std::vector<std::string> latest;
  latest.reserve(groups.size());
  for (const auto& g : groups) latest.push_back(g.latest_ip);
  if (page.wants_csv()) return page.csv(churn_csv(groups, latest, repo_names(c.repos)));

  const RepoNames names = repo_names(c.repos);
  long long slots = 0;
  for (const auto& g : groups) slots += g.license_impact();
  json shown = json::array();
  json rows = json::array();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    json row = churn_row(groups[i], latest[i], names);
    if (i < kChurnCap) {
      json v = analysis::to_json(groups[i]);
      v.update(web::row_object(kChurnFields, row));
      shown.push_back(std::move(v));
    }
    rows.push_back(std::move(row));
  }
  const long long max_count = groups.empty() ? 1 : std::max(1LL, groups.front().ip_count);

  ctx = {{"groups", std::move(shown)},
         {"error", nullptr},
         {"total_groups", groups.size()}};
  ctx["groups_data"] = web::table_data(kChurnFields, rows, {{"max_count", max_count}});
  ctx["loaded"] = true;
  Examined::of(req, c).add_to(ctx);
  ctx["has_groups"] = !groups.empty();
  ctx["total_rows_seen"] = c.rows();
  ctx["repo_count"] = c.repos.size();
  ctx["groups_shown"] = std::min(groups.size(), kChurnCap);
  ctx["groups_capped"] = groups.size() > kChurnCap;
  ctx["max_count"] = max_count;
  ctx["total_slots"] = slots;
  // One slot per host would do; everything above that is churn.
  ctx["extra_slots"] = slots - static_cast<long long>(groups.size());
  ctx["csv_href"] = csv_href(req);
  page.ctx = std::move(ctx);
  return page.render();
}

// Whether `within` narrows the count at all. The analysis passes over a text
// it cannot read (and /0 restricts nothing); two probe rows in opposite halves
// of the address space both survive only then.
bool within_restricts(const std::string& within) {
  IpRow low, high;
  low.ip = "0.0.0.0";
  high.ip = "128.0.0.0";
  return analysis::cidr_breakdown({low, high}, 1, 2, within).size() < 2;
}

PageReply cidr_view(Page& page) {
  const PageRequest& req = page.req;
  long long mask = query_number(req, "mask", kDefaultMask);
  if (mask < kMinMask || mask > kMaxMask) mask = kDefaultMask;
  std::optional<std::string> within;
  if (auto raw = req.query_value("within")) {
    // Unicode blanks too, as the analysis itself trims.
    std::string t(text::trim(*raw));
    if (!t.empty()) within = t;
  }
  json within_value = within ? json(*within) : json(nullptr);
  json& ctx = page.ctx;
  ctx = {{"buckets", json::array()}, {"mask", mask}, {"error", nullptr}, {"within", within_value}};
  ctx["examine_all"] = examine_all(req);
  // The form shows the prefix the breakdown really counts at.
  ctx["mask_used"] = analysis::counting_prefix(static_cast<int>(mask), within);
  // Opening a subnet asks the server for the addresses inside it only.
  const std::optional<std::string> network = analysis::within_network(within);
  ctx["filtered_to"] = network ? json(*network) : json(nullptr);
  analysis::CidrScan scan(static_cast<int>(mask), within);
  sc::CollectOptions options = collect_options(req);
  if (network) options.ip_filter = *network;
  RowsRead c =
      scan_rows(page.client(), options, scan,
                [&](std::size_t) { return analysis::CidrScan(static_cast<int>(mask), within); });
  // Every bucket for the CSV; the page asks for one more than it shows, to
  // tell whether there are more. The first kBucketLimit are the same either
  // way, and so is the audit record.
  const bool csv = page.wants_csv();
  std::vector<analysis::CidrBucket> buckets =
      scan.buckets(csv ? std::numeric_limits<long long>::max() : kBucketLimit + 1);
  const bool more = buckets.size() > static_cast<std::size_t>(kBucketLimit);
  std::size_t page_buckets = std::min(buckets.size(), static_cast<std::size_t>(kBucketLimit));

  page.audit({{keys::buckets, page_buckets},
              {keys::mask, mask},
              {keys::total_rows_seen, c.rows()},
              {keys::within, within_value}});
  if (csv) return page.csv(cidr_csv(buckets));
  buckets.resize(page_buckets);

  json list = json::array();
  long long shown_rows = 0;
  for (std::size_t bi = 0; bi < buckets.size(); ++bi) {
    const auto& b = buckets[bi];
    json v = analysis::to_json(b);
    json samples = json::array();
    for (std::size_t k = 0; k < b.sample_ips.size(); ++k)
      samples.push_back({{"ip", b.sample_ips[k]}, {"repository_id", b.sample_repository_ids[k]}});
    v["samples"] = std::move(samples);
    int prefix = std::stoi(b.cidr.substr(b.cidr.find('/') + 1));
    v["prefix"] = prefix;
    // Opening a /31 or /32 would show the same bucket again.
    v["can_open"] = prefix <= 30;
    shown_rows += b.ip_count;
    list.push_back(std::move(v));
  }
  ctx["buckets"] = std::move(list);

  ctx["loaded"] = true;
  Examined::of(req, c).add_to(ctx);
  ctx["has_buckets"] = !buckets.empty();
  ctx["bucket_count"] = buckets.size();
  ctx["total_rows_seen"] = c.rows();
  ctx["repo_count"] = c.repos.size();
  ctx["shown_rows"] = shown_rows;
  ctx["max_count"] = buckets.empty() ? 1 : std::max(1LL, buckets.front().ip_count);
  ctx["bucket_limit"] = kBucketLimit;
  ctx["within_ignored"] = within && !within_restricts(*within);
  ctx["more_buckets"] = more;
  ctx["csv_href"] = csv_href(req);
  return page.render();
}

}  // namespace

const PageRegistration kPages{
    [](Router& r) {
      // Each reads the whole estate.
      r.add("GET", "/stale",
            framed({.template_name = "stale.html",
                    .needs_settings = true,
                    .heavy = true,
                    .csv_name = "stale",
                    .audit_action = actions::stale_scan,
                    .error_lead = "The repositories could not be listed."},
                   stale_view));
      r.add("GET", "/churn",
            framed({.template_name = "churn.html",
                    .needs_settings = true,
                    .heavy = true,
                    .csv_name = "churn",
                    .audit_action = actions::churn_scan,
                    .error_lead = "The repositories could not be listed."},
                   churn_view));
      r.add("GET", "/cidr",
            framed({.template_name = "cidr.html",
                    .needs_settings = true,
                    .heavy = true,
                    .csv_name = "subnets",
                    .audit_action = actions::cidr_breakdown,
                    .error_lead = "The repositories could not be listed."},
                   cidr_view));
    },
    {{"stale.html", "Stale IPs", "stale"}, {"churn.html", "DHCP churn", "churn"}, {"cidr.html", "Subnets", "cidr"}},
    {{50, "stale", "Stale IPs", "/stale"}, {60, "churn", "DHCP churn", "/churn"}, {70, "cidr", "Subnets", "/cidr"}}};

}  // namespace tallywick::pages
