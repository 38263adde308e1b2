/*
 * Turns one reading of the server into a self-contained licence report and two CSV texts. The
 * reading `r` feeds the audit records, the template context `ctx` and the CSVs, so the figures,
 * causes and candidates all rest on the same counts and plan. Both records are audited before the
 * trend is asked for. The stylesheet goes in last, once the template has been rendered.
 */
#include "tallywick/pages/license_report.h"

#include <nlohmann/json.hpp>

#include "tallywick/audit/record.h"
#include "tallywick/audit/writer.h"
#include "tallywick/build_identity.h"
#include "tallywick/json_text.h"
#include "tallywick/pages/breakdown_reading.h"
#include "tallywick/pages/license_figures.h"
#include "tallywick/pages/reclaim_rows.h"
#include "tallywick/web/render.h"
#include "resources/resources.h"

namespace tallywick::pages {

using nlohmann::json;
namespace keys = audit::keys;

namespace {

// The stylesheet goes into the file itself: a mail attachment has nothing beside it.
std::string with_stylesheet(std::string html) {
  const std::string mark = "/*tallywick.css*/";
  const auto& files = resources::static_files();
  auto it = files.find("tallywick.css");
  auto at = html.find(mark);
  // Only the first mark is replaced. Text without the mark comes back unchanged, and when the
  // stylesheet is not among the static files the mark is just removed.
  if (at != std::string::npos) html.replace(at, mark.size(), it == files.end() ? std::string() : it->second);
  return html;
}

}  // namespace

LicenseReport make_license_report(sc::TenableScClient& client, const std::string& server_url, int concurrency) {
  const BreakdownReading r = read_breakdown(client, sc::CollectOptions{}, concurrency, kBreakdownDefaultDays);
  const sc::LicenseCounts& counts = r.counts;

  json lic_record = license_view_record(counts);
  // Set before _audit, so the record handed over already names the report as its reader.
  lic_record[keys::read_by] = "report";
  audit::_audit(lic_record);
  json bd_record = breakdown_record(r);
  bd_record[keys::read_by] = "report";
  audit::_audit(bd_record);
  const std::string read_at = lic_record.value(keys::ts, std::string());

  const BuildIdentity& id = build_identity();
  json ctx = {{"product", id.product},
              {"version", id.version},
              {"generated_at", utc_now_iso()},
              {"server_url", server_url},
              {"read_at", read_at},
              {"counted", counts.counted},
              {"repo_n", counts.repo_n}};
  const LicenceFigures figures(counts.licensed_ips, counts.counted, counts.complete());
  figures.add_to(ctx);
  add_count_context(ctx, counts);

  json trend = license_trend_view(figures.standing.licensed, false);
  // last_ts is looked up only when there is a chart, and before `trend` is moved into the context
  // below.
  ctx["trend_last"] = trend.value("has_chart", false) ? utc_iso(trend["last_ts"].get<long long>()) : std::string();
  ctx["trend"] = std::move(trend);

  ctx["days"] = r.days;
  ctx["causes"] = breakdown_causes(r);
  ctx["breakdown_exact"] = r.exact;
  ctx["shares"] = r.shares;
  ctx["has_not_read"] = r.not_read > 0;
  ctx["not_read"] = r.not_read > 0 ? r.not_read : 0;
  ctx["rows_problems"] = r.rows_problems;
  ctx["has_rows_problems"] = !r.rows_problems.empty();
  ctx["has_zones_error"] = r.zones_error.has_value();
  ctx["zones_error"] = r.zones_error.value_or("");

  const scans::ReclaimPlan& plan = r.plan;
  // Either an incomplete count or a plan of upper bounds is enough to make the candidates' figures
  // inexact.
  const bool exact = counts.complete() && !plan.upper_bounds;
  json candidates = candidate_views(plan, counts.counted, figures.standing.licensed, exact, kReportCandidates);
  for (json& c : candidates) c["upper"] = plan.upper_bounds;
  // Taken before the list is moved away. The total comes from the plan instead, so candidates_more
  // is false for a plan of 20 and true for one of 21.
  ctx["shown"] = static_cast<long long>(candidates.size());
  ctx["candidates"] = std::move(candidates);
  ctx["candidate_count"] = static_cast<long long>(plan.candidates.size());
  ctx["candidates_more"] = plan.candidates.size() > kReportCandidates;
  ctx["has_candidates"] = !plan.candidates.empty();
  ctx["total_slots"] = plan.total_slots;
  ctx["upper_bounds"] = plan.upper_bounds;
  ctx["results_examined"] = plan.results_examined;
  ctx["unreadable_count"] = static_cast<long long>(plan.unreadable.size());
  ctx["has_unreadable"] = !plan.unreadable.empty();

  LicenseReport out;
  out.html = with_stylesheet(web::render_fragment("_report.html", ctx));
  out.breakdown_csv = breakdown_csv(r);
  // Made from the whole plan, not from the candidate list that was built with the report's limit.
  out.reclaim_csv = plan_csv(plan);
  return out;
}

}  // namespace tallywick::pages
