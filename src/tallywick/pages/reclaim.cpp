// Reclaim: which deletions of stored scan results give licence slots back,
// ranked, beside how far the server is over its licence; deletion goes through
// the scan results page's bulk deletion.
#include <string>
#include <vector>

#include "tallywick/json_text.h"
#include "tallywick/pages/error_help.h"
#include "tallywick/pages/license_figures.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/sc/license_counts.h"
#include "tallywick/sc/result_addresses.h"
#include "tallywick/scans/reclaim_plan.h"
#include "tallywick/text.h"
#include "tallywick/web/csv.h"
#include "tallywick/web/heavy_views.h"
#include "tallywick/web/page.h"
#include "tallywick/web/page_client.h"
#include "tallywick/web/stream.h"

namespace tallywick::pages {

using web::CsvWriter;
using web::csv_download;
using web::wants_csv;

using sc::ScanResultRow;
using sc::read_result_addresses;
using sc::LicenseCounts;
using sc::read_license_counts;

namespace {

using scans::ReclaimPlan;

constexpr std::size_t kCandidateCap = 500;

std::string time_text(long long epoch) { return epoch ? utc_iso(epoch) : std::string(); }

std::string plan_csv(const ReclaimPlan& plan) {
  CsvWriter csv({"scan_name", "result_ids", "runs", "slots_freed", "kind", "kept_result_id", "repositories",
                 "addresses_held", "scanned_ips", "newest_finish", "oldest_finish", "upper_bound"});
  for (const auto& c : plan.candidates) {
    std::string ids;
    for (long long id : c.ids) ids += (ids.empty() ? "" : " ") + std::to_string(id);
    csv.row({c.scan_name, ids, std::to_string(c.ids.size()), std::to_string(c.slots),
             c.older_runs ? "older runs" : "single result", c.older_runs ? std::to_string(c.kept_id) : "",
             c.repo_names, std::to_string(c.held), std::to_string(c.scanned_ips), time_text(c.newest),
             time_text(c.oldest), plan.upper_bounds ? "yes" : "no"});
  }
  return csv.take();
}

// What a deletion sent back here: its counts and the counted IPs before it.
// Display only; anything but non-negative whole numbers shows nothing.
json deletion_outcome(const PageRequest& req, long long counted_now, bool complete) {
  auto number = [&](const char* name) -> std::optional<long long> {
    auto text = req.query_value(name);
    if (!text) return std::nullopt;
    auto n = text::whole_number(*text);
    if (!n || *n < 0) return std::nullopt;
    return n;
  };
  auto ok = number("bulk_ok"), fail = number("bulk_fail"), before = number("before");
  if (!ok || !fail) return nullptr;
  json out = {{"ok", *ok}, {"fail", *fail}, {"any_fail", *fail > 0}, {"none", *ok == 0 && *fail == 0},
              {"has_before", before.has_value()}, {"after", counted_now}};
  out["after_incomplete"] = !complete;
  if (before) {
    out["before"] = *before;
    // A lower bound now tells nothing of how far the count went down.
    out["dropped"] = complete ? *before - counted_now : 0;
    out["went_down"] = complete && *before > counted_now;
  }
  return out;
}

json candidate_views(const ReclaimPlan& plan) {
  json out = json::array();
  for (std::size_t i = 0; i < plan.candidates.size() && i < kCandidateCap; ++i) {
    json c = scans::to_json(plan.candidates[i]);
    c["rank"] = static_cast<long long>(i + 1);
    c["several"] = plan.candidates[i].ids.size() > 1;
    c["frees_nothing"] = plan.candidates[i].slots == 0;
    c["has_unreadable_runs"] = plan.candidates[i].unreadable_runs > 0;
    out.push_back(std::move(c));
  }
  return out;
}

PageReply reclaim_view(const PageRequest& req) {
  auto client = _get_client();
  if (!client) return PageReply::redirect("/settings");
  may_stream("reclaim.html");
  web::HeavyViewTurn turn;  // it reads the whole estate: a few such views at a time

  json ctx = {{"error", nullptr},
              {"now_epoch", now_epoch()},
              {"candidates", json::array()},
              {"candidate_count", 0},
              {"has_candidates", false},
              {"total_slots", 0},
              {"results_examined", 0},
              {"unreadable", json::array()},
              {"unreadable_count", 0},
              {"upper_bounds", false},
              {"singles_freeing_nothing", 0},
              {"counted", 0},
              {"repo_n", 0},
              {"outcome", nullptr}};
  try {
    LicenseCounts counts = read_license_counts(*client, req.concurrency);
    std::vector<ScanResultRow> results = client->list_scan_results();
    std::vector<long long> ids;
    ids.reserve(results.size());
    for (const auto& r : results) ids.push_back(r.id);
    ReclaimPlan plan = scans::plan_reclaim(results, read_result_addresses(*client, ids, req.concurrency));
    const json licensed_ips = json::parse(counts.licensed_ips.dump());

    json record = {{keys::action, actions::reclaim_plan},
                   {keys::results_examined, plan.results_examined},
                   {keys::candidates, static_cast<long long>(plan.candidates.size())},
                   {keys::slots_total, plan.total_slots},
                   {keys::unreadable, static_cast<long long>(plan.unreadable.size())},
                   {keys::actual_ips_seen, counts.counted},
                   {keys::licensed_ips, licensed_ips}};
    add_count_record_keys(record, counts);
    _audit(record);

    if (wants_csv(req)) return csv_download(plan_csv(plan), "reclaim");

    ctx["candidates"] = candidate_views(plan);
    ctx["candidate_count"] = static_cast<long long>(plan.candidates.size());
    ctx["candidates_capped"] = plan.candidates.size() > kCandidateCap;
    ctx["has_candidates"] = !plan.candidates.empty();
    ctx["total_slots"] = plan.total_slots;
    ctx["results_examined"] = plan.results_examined;
    json unreadable = json::array();
    for (const auto& u : plan.unreadable) {
      json j = scans::to_json(u);
      j["has_name"] = !u.name.empty() && u.name != u.scan_name;
      unreadable.push_back(std::move(j));
    }
    ctx["unreadable"] = std::move(unreadable);
    ctx["unreadable_count"] = static_cast<long long>(plan.unreadable.size());
    ctx["upper_bounds"] = plan.upper_bounds;
    ctx["singles_freeing_nothing"] = plan.singles_freeing_nothing;
    ctx["has_singles_freeing_nothing"] = plan.singles_freeing_nothing > 0;
    // What the page may conclude when it offers nothing depends on what it could read.
    ctx["duplicated_scans"] = plan.duplicated_scans;
    ctx["duplicated_scans_unread"] = plan.duplicated_scans_unread;
    ctx["has_duplicated_scans_unread"] = plan.duplicated_scans_unread > 0;
    ctx["counted"] = counts.counted;
    ctx["repo_n"] = counts.repo_n;
    add_usage(ctx, licensed_ips, counts.counted, counts.complete());
    add_count_context(ctx, counts);
    // The plan may cover a lower bound of the overage, never claim to end it.
    if (ctx["over_licence"].get<bool>() && counts.complete()) {
      long long over = ctx["over_by"].get<long long>();
      ctx["plan_covers_overage"] = plan.total_slots >= over;
      ctx["still_over"] = plan.total_slots >= over ? 0 : over - plan.total_slots;
    }
    ctx["outcome"] = deletion_outcome(req, counts.counted, counts.complete());
  } catch (const ScError& e) {
    add_server_error(ctx, e.what());
  }
  return PageReply::page("reclaim.html", std::move(ctx));
}

}  // namespace

const PageRegistration kPages{
    [](Router& r) {
      r.add("GET", "/reclaim", reclaim_view);
    },
    {{"reclaim.html", "Reclaim", "reclaim"}},
    {{40, "reclaim", "Reclaim", "/reclaim"}}};

}  // namespace tallywick::pages
