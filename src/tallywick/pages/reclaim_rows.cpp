/*
 * Turns a reclaim plan's candidates into CSV rows and into JSON objects for templates. Both take
 * their wording from kind_text and their id lists from ids_text, so they agree. Nothing here
 * sorts: rank and the running totals follow the order of plan.candidates as it comes.
 */
#include "tallywick/pages/reclaim_rows.h"

#include "tallywick/web/csv.h"

namespace tallywick::pages {

// Which case a candidate is, in words (the CSV's kind).
std::string kind_text(const scans::ReclaimCandidate& c) {
  using scans::ScanCase;
  if (c.older_runs) {
    switch (c.scan_case) {
      case ScanCase::live: return "older runs of a scan that still exists";
      case ScanCase::deleted: return "older runs of a deleted scan";
      case ScanCase::no_scan: return "older results without a scan";
      case ScanCase::unknown: break;
    }
    return "older runs";
  }
  // Only these two cases have their own text; live and unknown both fall to the last one.
  switch (c.scan_case) {
    case ScanCase::deleted: return "lone result of a deleted scan";
    case ScanCase::no_scan: return "lone result without a scan";
    default: break;
  }
  return "lone result, scan not known";
}

std::string ids_text(const std::vector<long long>& ids) {
  std::string out;
  for (long long id : ids) out += (out.empty() ? "" : " ") + std::to_string(id);
  return out;
}

std::string plan_csv(const scans::ReclaimPlan& plan) {
  web::CsvWriter csv({"scan_name", "result_ids", "runs", "slots_freed", "cumulative_slots_freed", "kind",
                      "kept_result_id", "repositories", "addresses_held", "scanned_ips", "newest_finish",
                      "oldest_finish", "upper_bound"});
  for (const auto& c : plan.candidates) {
    // The cells must keep the order of the header names above. Every candidate gets a row, with no
    // limit as in candidate_views, and the kept ids stay blank for a lone result.
    csv.row({c.scan_name, ids_text(c.ids), std::to_string(c.ids.size()), std::to_string(c.slots),
             std::to_string(c.cumulative), kind_text(c), c.older_runs ? ids_text(c.kept_ids) : "", c.repo_names,
             std::to_string(c.held), std::to_string(c.scanned_ips), web::csv_time(c.newest), web::csv_time(c.oldest),
             plan.upper_bounds ? "yes" : "no"});
  }
  return csv.take();
}

nlohmann::json candidate_view(const scans::ReclaimCandidate& cand) {
  using scans::ScanCase;
  nlohmann::json c = scans::to_json(cand);
  c["several"] = cand.ids.size() > 1;
  c["frees_nothing"] = cand.slots == 0;
  c["has_unreadable_runs"] = cand.unreadable_runs > 0;
  c["kind"] = kind_text(cand);
  // One "#" stands before the whole list: kept ids 4 and 7 give "#4 7", and no kept ids give "#"
  // alone.
  c["kept_text"] = "#" + ids_text(cand.kept_ids);
  c["ids_text"] = ids_text(cand.ids);
  c["several_kept"] = cand.kept_ids.size() > 1;
  c["case_live"] = cand.scan_case == ScanCase::live;
  c["case_deleted"] = cand.scan_case == ScanCase::deleted;
  c["case_no_scan"] = cand.scan_case == ScanCase::no_scan;
  c["case_unknown"] = cand.scan_case == ScanCase::unknown;
  c["has_scan_id"] = cand.scan_id > 0;
  return c;
}

nlohmann::json candidate_views(const scans::ReclaimPlan& plan, long long counted, std::optional<long long> licensed,
                               bool exact, std::size_t limit) {
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < plan.candidates.size() && i < limit; ++i) {
    const auto& cand = plan.candidates[i];
    nlohmann::json c = candidate_view(cand);
    c["rank"] = static_cast<long long>(i + 1);
    // What is left once this candidate and all above it are deleted: 1050 counted with a
    // cumulative 30 leaves 1020.
    c["remaining"] = counted - cand.cumulative;
    c["remaining_exact"] = exact;
    c["has_licence"] = licensed.has_value();
    // Exactly at the licence is still within it: with 1024 licensed, 1020 and 1024 left both give
    // true, 1025 false. An inexact figure or an unknown licence gives false.
    c["under_licence"] = exact && licensed && counted - cand.cumulative <= *licensed;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tallywick::pages
