// Scan results (with duplicate groups and deletion) and scan zones.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/analysis/zone_ranges.h"
#include "tallywick/audit/deletion_record.h"
#include "tallywick/json_text.h"
#include "tallywick/pages/list_csv.h"
#include "tallywick/pages/delete_confirmation.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/pages/scan_definitions.h"
#include "tallywick/sc/license_counts.h"
#include "tallywick/sc/records.h"
#include "tallywick/sc/result_addresses.h"
#include "tallywick/scans/duplicate_groups.h"
#include "tallywick/scans/reclaim_plan.h"
#include "tallywick/text.h"
#include "tallywick/web/csv.h"

namespace tallywick::pages {

using web::csv_href;

using sc::ScanResultRow;
using sc::ScanZone;

using namespace tallywick::scans;

namespace {

// The counts a bulk deletion put into its redirect, shown as a notice. Only
// for display: anything but two non-negative whole numbers shows nothing.
json bulk_outcome(const PageRequest& req) {
  auto ok_text = req.query_value("bulk_ok");
  auto fail_text = req.query_value("bulk_fail");
  if (!ok_text || !fail_text) return nullptr;
  auto ok = text::whole_number(*ok_text);
  auto fail = text::whole_number(*fail_text);
  if (!ok || !fail || *ok < 0 || *fail < 0) return nullptr;
  long long unread = 0;
  if (auto unread_text = req.query_value("unreadable"))
    if (auto n = text::whole_number(*unread_text)) unread = std::max(0LL, *n);
  return {{"ok", *ok},
          {"unreadable", unread > 0 ? json(unread) : json(nullptr)},
          {"fail", *fail},
          {"any_fail", *fail > 0},
          {"all_ok", *ok > 0 && *fail == 0},
          {"none", *ok == 0 && *fail == 0 && unread == 0}};
}

// What Reclaim's plan says of the groups: what deleting each group's older
// runs frees, and which of its runs stay. Nothing when it could not be made.
struct GroupPlan {
  std::optional<scans::ReclaimPlan> plan;
  std::string error;  // why there is none
  std::optional<long long> counted;  // a whole count of the IPs now, for the deletion's record
};

GroupPlan plan_groups(TenableScClient& client, const std::vector<ScanResultRow>& results, int concurrency) {
  GroupPlan out;
  try {
    sc::LicenseCounts counts = sc::read_license_counts(client, concurrency);
    if (counts.complete()) out.counted = counts.counted;
    out.plan = scans::plan_reclaim(results, sc::read_result_addresses(client, results, concurrency),
                                   read_scan_definitions(client));
  } catch (const ScError& e) {
    out.error = e.what();
  }
  return out;
}

// Per-group view for the page: the newest run to keep and the older runs
// offered for deletion, with their rows, and what deleting them frees. Only
// runs that free something come ticked, and only from figures read whole.
json group_views(const std::vector<ScanResultRow>& results, const GroupPlan& gp) {
  json views = json::array();
  for (const auto& rows : duplicate_group_rows(results)) {
    const std::string key = grouping_key(rows.front());
    const scans::ReclaimCandidate* cand = nullptr;
    if (gp.plan)
      for (const auto& c : gp.plan->candidates)
        if (c.older_runs && c.scan_name == key) cand = &c;
    auto listed = [](const std::vector<long long>& ids, long long id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    const bool frees = cand && cand->slots > 0;
    const bool tick = frees && !gp.plan->upper_bounds;
    json older = json::array();
    long long older_ips = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      json row = to_json(rows[i]);
      const bool kept = cand && listed(cand->kept_ids, rows[i].id);
      row["tick"] = tick && listed(cand->ids, rows[i].id);
      row["kept"] = kept;
      older.push_back(std::move(row));
      older_ips += rows[i].scanned_ips;
    }
    long long total_ips = rows.front().scanned_ips + older_ips;
    json view = {{"scan_name", key},
                 {"count", static_cast<long long>(rows.size())},
                 {"newest", rows.front().finish_time},
                 {"oldest", rows.back().finish_time},
                 {"total_ips", total_ips},
                 {"keep", to_json(rows.front())},
                 {"older", older},
                 {"older_count", static_cast<long long>(rows.size() - 1)},
                 {"older_ips", older_ips},
                 {"frees_known", cand != nullptr},
                 {"frees", cand ? cand->slots : 0},
                 {"frees_something", frees},
                 {"frees_nothing", cand && cand->slots == 0},
                 {"ticked", tick},
                 {"live_scan", cand && cand->scan_case == scans::ScanCase::live},
                 {"several_kept", cand && cand->kept_ids.size() > 1},
                 {"promised", tick ? json(cand->slots) : json(nullptr)},
                 {"delete_confirmation",
                  DeleteConfirmation{"confirm-group-" + std::to_string(rows.front().id)}.to_json()}};
    views.push_back(std::move(view));
  }
  return views;
}

PageReply scan_results_view(Page& page) {
  const PageRequest& req = page.req;
  json& ctx = page.ctx;
  ctx = {{"results", json::array()},
              {"error", nullptr},
              {"now_epoch", now_epoch()},
              {"group_views", json::array()},
              {"has_results", false},
              {"has_groups", false},
              {"result_count", 0},
              {"group_count", 0},
              {"older_runs", 0},
              {"bulk_outcome", bulk_outcome(req)},
              {"delete_confirmation", DeleteConfirmation{"confirm-all"}.to_json()}};
  auto results = page.client().list_scan_results();
  auto groups = duplicate_groups(results);
  // The CSV is the listing alone; the page adds what each group frees.
  GroupPlan gp;
  if (!page.wants_csv() && !groups.empty()) gp = plan_groups(page.client(), results, req.concurrency);
  ctx["group_views"] = group_views(results, gp);  // before the re-sort: groups are keyed in server order
  long long freeing = 0;
  if (gp.plan)
    for (const auto& c : gp.plan->candidates) freeing += c.older_runs && c.slots > 0 ? 1 : 0;
  ctx["groups_freeing"] = freeing;
  ctx["has_groups_freeing"] = freeing > 0;
  ctx["plan_error"] = gp.error.empty() ? json(nullptr) : json(gp.error);
  ctx["plan_upper_bounds"] = gp.plan && gp.plan->upper_bounds;
  ctx["plan_unreadable_count"] = gp.plan ? static_cast<long long>(gp.plan->unreadable.size()) : 0;
  ctx["counted_before"] = gp.counted ? json(*gp.counted) : json(nullptr);
  sort_newest_first(results);

  long long older_runs = 0;
  for (const auto& g : groups) older_runs += g.count - 1;

  page.audit({{keys::count, static_cast<long long>(results.size())},
              {keys::duplicate_groups, static_cast<long long>(groups.size())}});
  if (page.wants_csv()) return page.csv(scan_results_csv(results));

  ctx["results"] = sc::to_json_list(results);
  ctx["has_results"] = !results.empty();
  ctx["has_groups"] = !groups.empty();
  ctx["result_count"] = static_cast<long long>(results.size());
  ctx["group_count"] = static_cast<long long>(groups.size());
  ctx["older_runs"] = older_runs;
  ctx["csv_href"] = csv_href(req);
  return page.render();
}

// The reclaim page posts here too and wants its answer back, with the counted
// IPs it showed before the deletion (a whole number, or nothing).
bool from_reclaim(const PageRequest& req) { return req.form_value("return_to") == "reclaim"; }

// The scan results page posts the counted IPs and the figure it showed, when
// it could read them, so its deletions are recorded as Reclaim's are.
bool with_plan_figures(const PageRequest& req) { return from_reclaim(req) || req.form_value("before").has_value(); }

std::string reclaim_return(const PageRequest& req, long long ok, long long fail, const std::string& deletion) {
  std::string target = "/reclaim?bulk_ok=" + std::to_string(ok) + "&bulk_fail=" + std::to_string(fail);
  auto before = req.form_value("before");
  auto n = before ? text::whole_number(*before) : std::nullopt;
  if (n && *n >= 0) target += "&before=" + std::to_string(*n);
  return target + "&deletion=" + deletion;
}

// What a deletion names: each id with the scan and repository the server's
// listing gives it (null for an id the listing lacks). A listing that fails
// leaves them null and is named in the record; the deletion still goes ahead.
void describe_results(TenableScClient& client, const std::vector<long long>& ids, json& record) {
  std::vector<ScanResultRow> listed;
  try {
    listed = client.list_scan_results();
  } catch (const ScError& e) {
    record[keys::results_listing_error] = e.what();
  }
  json out = json::array();
  for (long long id : ids) {
    json entry = {{"id", id}, {keys::scan_name, nullptr}, {keys::repository, nullptr}};
    for (const auto& r : listed)
      if (r.id == id) {
        entry[keys::scan_name] = grouping_key(r);
        entry[keys::repository] = r.repo_name;
        break;
      }
    out.push_back(std::move(entry));
  }
  record[keys::result_ids] = ids;
  record[keys::results] = std::move(out);
}

std::optional<long long> form_count(const PageRequest& req, const char* name) {
  auto text = req.form_value(name);
  auto n = text ? text::whole_number(*text) : std::nullopt;
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// A deletion from Reclaim (or from the scan results page's plan figures)
// also says what the plan showed: the counted IPs before and the slots it
// promised for what was ticked.
void add_reclaim_keys(const PageRequest& req, json& record) {
  record[keys::started_from] = from_reclaim(req) ? "reclaim" : "scan_results";
  auto before = form_count(req, "before");
  auto promised = form_count(req, "promised");
  record[keys::counted_before] = before ? json(*before) : json(nullptr);
  record[keys::slots_promised] = promised ? json(*promised) : json(nullptr);
}

// A deletion whose "started" record could not be written is not carried out:
// the page says so, why, and where the log is.
PageReply deletion_refused(const audit::AppendRefusal& refusal, const std::string& back) {
  json ctx = {{"heading", "The audit log could not be written, so no deletion was sent."},
              {"reason", refusal.why},
              {"log_path", refusal.path.empty() ? json(nullptr) : json(refusal.path)},
              {"back_href", back}};
  PageReply reply = PageReply::page("deletion_refused.html", std::move(ctx));
  reply.status = 503;
  return reply;
}

// An id in the path that no scan result can have is refused before any request.
PageReply unusable_id(long long id) {
  json ctx = {{"heading", "No scan result has the id " + std::to_string(id) + "."},
              {"reason", "Scan result ids are whole numbers from 1; nothing was sent to the server."},
              {"log_path", nullptr},
              {"back_href", "/scan-results"}};
  PageReply reply = PageReply::page("deletion_refused.html", std::move(ctx));
  reply.status = 400;
  return reply;
}

// How an unreadable id is recorded: as sent, cut short, at most so many of them.
constexpr std::size_t kUnreadableIdChars = 40;
constexpr std::size_t kUnreadableIdsKept = 100;

PageReply scan_result_bulk_delete(const PageRequest& req) {
  // The confirmation comes before anything else, the settings included.
  if (!confirmed(req)) return PageReply::redirect(from_reclaim(req) ? "/reclaim" : "/scan-results");
  auto client = _get_client();
  if (!client) return PageReply::redirect("/settings");

  // Each distinct positive id is sent once; a repeat or an id no result can
  // have is refused here and counted with the failures. A value that is no
  // whole number is not requested, but recorded and reported as unreadable.
  std::vector<long long> ids;
  std::vector<long long> distinct;
  json refused = json::array();
  json unreadable = json::array();
  long long unreadable_count = 0;
  for (const auto& value : req.form_values("ids")) {
    auto id = text::whole_number(value);
    if (!id) {
      ++unreadable_count;
      if (unreadable.size() < kUnreadableIdsKept) unreadable.push_back(text::utf8_shortened(value, kUnreadableIdChars));
      continue;
    }
    ids.push_back(*id);
    if (*id <= 0 || std::find(distinct.begin(), distinct.end(), *id) != distinct.end())
      refused.push_back(*id);
    else
      distinct.push_back(*id);
  }

  // What may go is on record before the first deletion, so an interrupted
  // run still leaves it; without that record nothing goes.
  json named = json::object();
  const std::string deletion = audit::new_deletion_id();
  if (!distinct.empty()) {
    describe_results(*client, distinct, named);
    json started = {{keys::action, actions::scan_result_bulk_delete_started},
                    {keys::requested, static_cast<long long>(ids.size())},
                    {keys::deletion_id, deletion}};
    started.update(named);
    if (!refused.empty()) started[keys::refused_ids] = refused;
    if (unreadable_count > 0) started[keys::unreadable_ids] = unreadable;
    if (with_plan_figures(req)) add_reclaim_keys(req, started);
    if (auto refusal = audit::_audit_first(started))
      return deletion_refused(*refusal, from_reclaim(req) ? "/reclaim" : "/scan-results");
  }

  long long ok = 0, fail = static_cast<long long>(refused.size());
  json failed = json::array();
  for (long long id : distinct) {
    try {
      client->delete_scan_result(id);
      ++ok;
    } catch (const ScError&) {
      ++fail;
      failed.push_back(id);
    }
  }

  json record = {{keys::action, actions::scan_result_bulk_delete},
                 {keys::requested, static_cast<long long>(ids.size())},
                 {keys::deleted_ok, ok},
                 {keys::deleted_fail, fail},
                 {keys::deletion_id, deletion}};
  if (!refused.empty()) record[keys::refused_ids] = std::move(refused);
  if (unreadable_count > 0) record[keys::unreadable_ids] = std::move(unreadable);
  if (!distinct.empty()) {
    record.update(named);
    record[keys::failed_ids] = std::move(failed);
  }
  if (with_plan_figures(req)) {
    add_reclaim_keys(req, record);
    try {
      sc::LicenseCounts after = sc::read_license_counts(*client, req.concurrency);
      record[keys::counted_after] = after.counted;
      record[keys::counted_after_incomplete] = !after.complete();
    } catch (const ScError& e) {
      record[keys::counted_after] = nullptr;
      record[keys::counted_after_error] = e.what();
    }
  }
  _audit(record);
  // Reclaim's own forms hold only ids it listed; the scan results page says how many could not be read.
  if (from_reclaim(req)) return PageReply::redirect(reclaim_return(req, ok, fail, deletion));
  std::string unread = unreadable_count > 0 ? "&unreadable=" + std::to_string(unreadable_count) : "";
  return PageReply::redirect("/scan-results?bulk_ok=" + std::to_string(ok) + "&bulk_fail=" + std::to_string(fail) +
                             unread);
}

PageReply scan_result_delete(const PageRequest& req) {
  if (!confirmed(req)) return PageReply::redirect("/scan-results");
  long long result_id = req.path_int.at("result_id");
  if (result_id <= 0) return unusable_id(result_id);
  auto client = _get_client();
  if (!client) return PageReply::redirect("/settings");

  // On record before the DELETE is sent, so a run killed meanwhile still
  // leaves what went; without that record nothing goes.
  json named = json::object();
  describe_results(*client, {result_id}, named);
  json started = {{keys::action, actions::scan_result_delete_started}, {keys::result_id, result_id}};
  started.update(named);
  if (auto refusal = audit::_audit_first(started)) return deletion_refused(*refusal, "/scan-results");

  json record = {{keys::action, actions::scan_result_delete}, {keys::result_id, result_id}};
  record.update(named);
  try {
    client->delete_scan_result(result_id);
    record[keys::result] = "ok";
  } catch (const ScError& e) {
    record[keys::result] = "fail";
    record[keys::error] = e.what();
  }
  _audit(record);
  return PageReply::redirect("/scan-results");
}

// Each zone's ranges with what they cover and the flags the page raises.
json zone_views(const std::vector<ScanZone>& zones, const std::vector<std::vector<analysis::RangeCheck>>& checks,
                long long& flagged) {
  json views = json::array();
  for (std::size_t z = 0; z < zones.size(); ++z) {
    json ranges = json::array();
    bool zone_flagged = false;
    for (const auto& c : checks[z]) {
      json others = json::array();
      for (std::size_t o : c.overlaps) others.push_back({{"id", zones[o].id}, {"name", zones[o].name}});
      bool overlaps = !c.overlaps.empty();
      if (overlaps || c.wide) ++flagged;
      zone_flagged = zone_flagged || overlaps || c.wide;
      ranges.push_back({{"text", c.text},
                        {"known", c.known},
                        {"addresses", c.addresses},
                        {"wide", c.wide},
                        {"overlaps", overlaps},
                        {"overlap_zones", std::move(others)},
                        {"flagged", overlaps || c.wide}});
    }
    bool has_ranges = !ranges.empty();
    views.push_back({{"range_checks", std::move(ranges)}, {"flagged", zone_flagged}, {"has_ranges", has_ranges}});
  }
  return views;
}

PageReply scan_zones_view(Page& page) {
  json& ctx = page.ctx;
  ctx = {{"error", nullptr}, {"has_zones", false}};
  auto zones = page.client().list_scan_zones();
  page.audit({{keys::count, static_cast<long long>(zones.size())}});
  auto checks = analysis::check_zone_ranges(zones);
  if (page.wants_csv()) return page.csv(scan_zones_csv(zones, checks));
  long long flagged = 0;
  json views = zone_views(zones, checks, flagged);
  json listed = sc::to_json_list(zones);
  for (std::size_t z = 0; z < zones.size(); ++z) {
    json zone = listed[z];
    zone["range_checks"] = views[z]["range_checks"];
    zone["flagged"] = views[z]["flagged"];
    zone["has_ranges"] = views[z]["has_ranges"];
    views[z] = std::move(zone);
  }
  ctx["zone_views"] = std::move(views);
  ctx["has_zones"] = !zones.empty();
  ctx["flagged_ranges"] = flagged;
  ctx["has_flagged"] = flagged > 0;
  ctx["csv_href"] = csv_href(page.req);
  return page.render();
}

}  // namespace

const PageRegistration kPages{
    [](Router& r) {
      r.add("GET", "/scan-results",
            framed({.template_name = "scan_results.html",
                    .needs_settings = true,
                    .heavy = true,  // what each group frees reads every stored result
                    .csv_name = "scan-results",
                    .audit_action = actions::scan_results_list,
                    .error_lead = "The scan results could not be read."},
                   scan_results_view));
      r.add("POST", "/scan-results/bulk-delete", scan_result_bulk_delete);
      r.add("POST", "/scan-results/delete/<int:result_id>", scan_result_delete);
      r.add("GET", "/scan-zones",
            framed({.template_name = "scan_zones.html",
                    .needs_settings = true,
                    .csv_name = "scan-zones",
                    .audit_action = actions::scan_zones,
                    .error_lead = "The scan zones could not be read."},
                   scan_zones_view));
    },
    {{"scan_results.html", "Scan results", "scan_results"},
     {"scan_zones.html", "Scan zones", "scan_zones"},
     {"deletion_refused.html", "Nothing was deleted", "scan_results"}},
    {{80, "scan_results", "Scan results", "/scan-results"}, {90, "scan_zones", "Scan zones", "/scan-zones"}}};

}  // namespace tallywick::pages
