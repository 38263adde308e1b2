// Reclaim: which deletions of stored scan results give licence slots back,
// ranked, beside how far the server is over its licence; deletion goes through
// the scan results page's bulk deletion.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/audit/deletion_record.h"
#include "tallywick/json_text.h"
#include "tallywick/pages/license_figures.h"
#include "tallywick/pages/delete_confirmation.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/pages/reclaim_rows.h"
#include "tallywick/pages/scan_definitions.h"
#include "tallywick/sc/license_counts.h"
#include "tallywick/sc/result_addresses.h"
#include "tallywick/scans/reclaim_plan.h"
#include "tallywick/paths.h"
#include "tallywick/text.h"
#include "tallywick/web/csv.h"
#include "tallywick/web/heavy_views.h"
#include "tallywick/web/page.h"
#include "tallywick/web/page_client.h"
#include "tallywick/web/stream.h"

namespace tallywick::pages {

using web::CsvWriter;

using sc::LicenseCounts;
using sc::read_license_counts;

namespace {

using scans::ReclaimPlan;

constexpr std::size_t kCandidateCap = 500;

// What a deletion sent back here: its counts, the counted IPs before it and,
// from its audit record, every result it deleted. Shown whatever the server
// does next; display only: anything but non-negative whole numbers shows nothing.
json deletion_outcome(const PageRequest& req) {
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
              {"has_before", before.has_value()}, {"after_read", false},
              // Until the page has read the count afresh; a failure on the way leaves it so.
              {"after_unread", true}};
  if (before) out["before"] = *before;
  json deleted = json::array();
  if (auto id = req.query_value("deletion"))
    if (auto d = audit::find_recorded_deletion(paths::audit_log_path(), *id)) {
      for (const auto& r : d->deleted)
        deleted.push_back({{"id", r.id}, {"scan_name", r.scan_name}, {"repository", r.repository}});
    }
  out["deleted_count"] = static_cast<long long>(deleted.size());
  out["has_deleted"] = !deleted.empty();
  out["deleted_many"] = deleted.size() > 10;
  out["deleted"] = std::move(deleted);
  return out;
}

// The count read afresh after the deletion.
void add_count_after(json& outcome, long long counted_now, bool complete) {
  if (outcome.is_null()) return;
  outcome["after_read"] = true;
  outcome["after_unread"] = false;
  outcome["after"] = counted_now;
  outcome["after_incomplete"] = !complete;
  if (outcome.contains("before")) {
    const long long before = outcome["before"].get<long long>();
    // A lower bound now tells nothing of how far the count went down.
    outcome["dropped"] = complete ? before - counted_now : 0;
    outcome["went_down"] = complete && before > counted_now;
  }
}

// "[[count,k,k...],...]" over offered_ids: numbers only, so it sits in an attribute as it is.
std::string freeable_text(const ReclaimPlan& plan) {
  std::string out = "[";
  for (const auto& f : plan.freeable) {
    if (out.size() > 1) out += ',';
    out += '[' + std::to_string(f.count);
    for (std::uint32_t k : f.results) out += ',' + std::to_string(k);
    out += ']';
  }
  return out + ']';
}

// "Tick enough": the shortest run of candidates from the top that brings the
// counted IPs within the licence, or all of them and how far short they fall.
// Only from a whole count over a known licence with every result read:
// a bound cannot promise to get under.
void add_enough(json& ctx, const ReclaimPlan& plan, const LicenceStanding& standing) {
  ctx["enough_offered"] = false;
  if (!standing.complete || plan.upper_bounds || !standing.over || plan.candidates.empty()) return;
  const long long over = standing.over_by;
  // Candidates are ranked by what they free: those freeing nothing come last and are never ticked.
  std::size_t listed = 0;
  while (listed < std::min(plan.candidates.size(), kCandidateCap) && plan.candidates[listed].slots > 0) ++listed;
  if (listed == 0) return;
  std::size_t n = listed;
  for (std::size_t i = 0; i < listed; ++i)
    if (plan.candidates[i].cumulative >= over) {
      n = i + 1;
      break;
    }
  const long long freed = plan.candidates[n - 1].cumulative;
  ctx["enough_offered"] = true;
  ctx["enough_count"] = static_cast<long long>(n);
  ctx["enough_reaches"] = freed >= over;
  ctx["enough_slots"] = freed;
  ctx["enough_short_by"] = freed >= over ? 0 : over - freed;
}

PageReply reclaim_view(Page& page) {
  const PageRequest& req = page.req;
  TenableScClient& client = page.client();
  json& ctx = page.ctx;
  ctx = {{"error", nullptr},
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
              {"scans_read", true},
              {"outcome", deletion_outcome(req)},
              {"delete_confirmation", DeleteConfirmation{"confirm-reclaim"}.to_json()}};
  LicenseCounts counts = read_license_counts(client, req.concurrency);
  const sc::StoredResults stored = sc::read_stored_results(client, req.concurrency);
  ReclaimPlan plan = scans::plan_reclaim(stored.results, stored.held, read_scan_definitions(client));

  json record = {{keys::results_examined, plan.results_examined},
                 {keys::candidates, static_cast<long long>(plan.candidates.size())},
                 {keys::slots_total, plan.total_slots},
                 {keys::unreadable, static_cast<long long>(plan.unreadable.size())},
                 {keys::actual_ips_seen, counts.counted},
                 {keys::licensed_ips, counts.licensed_ips}};
  add_count_record_keys(record, counts);
  page.audit(std::move(record));

  if (page.wants_csv()) return page.csv(plan_csv(plan));

  const LicenceFigures figures(counts.licensed_ips, counts.counted, counts.complete());
  figures.add_to(ctx);
  const LicenceStanding& standing = figures.standing;
  const bool exact = counts.complete() && !plan.upper_bounds;
  ctx["candidates"] = candidate_views(plan, counts.counted, standing.licensed, exact, kCandidateCap);
  ctx["figures_exact"] = exact;
  ctx["candidate_count"] = static_cast<long long>(plan.candidates.size());
  long long frees_nothing = 0;
  for (std::size_t i = 0; i < plan.candidates.size() && i < kCandidateCap; ++i)
    frees_nothing += plan.candidates[i].slots == 0 ? 1 : 0;
  ctx["frees_nothing_count"] = frees_nothing;
  ctx["has_frees_nothing"] = frees_nothing > 0;
  ctx["candidates_capped"] = plan.candidates.size() > kCandidateCap;
  ctx["has_candidates"] = !plan.candidates.empty();
  ctx["total_slots"] = plan.total_slots;
  ctx["results_examined"] = plan.results_examined;
  json unreadable = json::array();
  for (const auto& u : plan.unreadable) {
    json j = scans::to_json(u);
    j["error_more_html"] = error_more_html(u.error, u.words);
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
  add_count_context(ctx, counts);
  // The plan may cover a lower bound of the overage, never claim to end it.
  if (standing.over && standing.complete) {
    const long long over = standing.over_by;
    ctx["plan_covers_overage"] = plan.total_slots >= over;
    ctx["still_over"] = plan.total_slots >= over ? 0 : over - plan.total_slots;
  }
  add_enough(ctx, plan, standing);

  json unverified = json::array();
  for (std::size_t i = 0; i < plan.unverified.size() && i < kCandidateCap; ++i)
    unverified.push_back(candidate_view(plan.unverified[i]));
  ctx["unverified"] = std::move(unverified);
  ctx["has_unverified"] = !plan.unverified.empty();
  ctx["scans_read"] = plan.scans_read;
  ctx["scans_error"] = plan.scans_error;
  ctx["live_lone_kept"] = plan.live_lone_kept;
  ctx["has_live_lone_kept"] = plan.live_lone_kept > 0;
  ctx["offered_ids"] = ids_text(plan.offered_ids);
  ctx["freeable_sets"] = freeable_text(plan);
  add_count_after(ctx["outcome"], counts.counted, counts.complete());
  return page.render();
}

}  // namespace

const PageRegistration kPages{
    [](Router& r) {
      r.add("GET", "/reclaim",
            framed({.template_name = "reclaim.html",
                    .needs_settings = true,
                    .heavy = true,  // it reads the whole estate
                    .csv_name = "reclaim",
                    .audit_action = actions::reclaim_plan,
                    .error_lead = "The plan could not be made."},
                   reclaim_view));
    },
    {{"reclaim.html", "Reclaim", "reclaim"}},
    {{40, "reclaim", "Reclaim", "/reclaim"}}};

}  // namespace tallywick::pages
