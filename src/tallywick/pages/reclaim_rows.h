#pragma once
// Reclaim's candidates in words and as CSV, for the page and the report.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/scans/reclaim_plan.h"

namespace tallywick::pages {

// Which case a candidate is, in words (the CSV's kind).
std::string kind_text(const scans::ReclaimCandidate& c);

// "1 2 3".
std::string ids_text(const std::vector<long long>& ids);

// One candidate for a template: its members, kind, ids_text, kept_text and the case flags.
nlohmann::json candidate_view(const scans::ReclaimCandidate& cand);

// The first `limit` ranked rows with what each prefix gives: rank, the slots it
// frees with those above (cumulative) and the counted IPs it would leave
// (remaining, remaining_exact, under_licence). `licensed` is the licence as a
// whole number; `exact` says the counted IPs and every figure are whole, so the
// remainder can be weighed against the licence.
nlohmann::json candidate_views(const scans::ReclaimPlan& plan, long long counted, std::optional<long long> licensed,
                               bool exact, std::size_t limit);

// The Reclaim CSV: one row per candidate, ranked.
std::string plan_csv(const scans::ReclaimPlan& plan);

}  // namespace tallywick::pages
