#pragma once
// The breakdown read and weighed: what the breakdown page shows and the
// licence report sends, from the same reading, so their figures agree.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/analysis/stale.h"
#include "tallywick/sc/client.h"
#include "tallywick/sc/collect_rows.h"
#include "tallywick/sc/license_counts.h"
#include "tallywick/scans/breakdown.h"
#include "tallywick/scans/reclaim_plan.h"
#include "tallywick/web/page.h"

namespace tallywick::pages {

inline constexpr long long kBreakdownDefaultDays = analysis::kDefaultStaleDays;

// How far a figure can be trusted: "at least" when more addresses may belong
// to it, "up to" when some of it may belong elsewhere.
struct Bound {
  bool lower = false;
  bool upper = false;
  std::string prefix() const;  // "", "at least ", "up to ", "about "
  std::string csv() const;     // "exact", "at_least", "up_to", "unbounded"
};

struct BreakdownReading {
  long long days = kBreakdownDefaultDays;
  sc::LicenseCounts counts;
  scans::ReclaimPlan plan;  // made as Reclaim makes it
  scans::BreakdownRows rows{kBreakdownDefaultDays};  // what the causes need of each counted address
  scans::Breakdown breakdown;
  std::optional<std::string> zones_error;
  bool no_zones = false;
  long long rows_seen = 0;
  bool total_reached = false;
  nlohmann::json rows_problems = nlohmann::json::array();  // [{id, name, error}]
  bool rows_incomplete = false;
  bool results_unreadable = false;
  bool zones_uncertain = false;
  long long not_read = 0;  // counted, but in no row read
  std::array<Bound, scans::kCauseCount> bounds{};
  bool exact = false;
  // Shares of the overage, only of a whole count over a known licence.
  bool shares = false;
  long long over = 0;
  std::optional<long long> licensed;  // the licence as a whole number, when the server states one
};

// The licence counts, every row, the stored results and what each holds, the
// plan, the zones; then the causes. An ScError of the counts, the rows or the
// results listing goes to the caller; a zone listing that fails is noted.
BreakdownReading read_breakdown(sc::TenableScClient& client, sc::CollectOptions options, int concurrency,
                                long long days);

// The breakdown_view audit record of a reading.
nlohmann::json breakdown_record(const BreakdownReading& r);

// The causes as listed: rank, key, title, lever, count, bound, has_share,
// share, link, link_label, has_link, list_href.
nlohmann::json breakdown_causes(const BreakdownReading& r);

// The page's CSV of the causes (cause, addresses, share_of_overage, bound, title, lever).
std::string breakdown_csv(const BreakdownReading& r);

// The addresses of one cause as a CSV download (repository_id, ip, cause),
// written piece by piece while it is sent from the reading it keeps: a
// million addresses never stand as one text.
web::PageReply breakdown_addresses_download(BreakdownReading&& r, scans::Cause c);

// A share of the overage to one decimal, as text.
std::string share_text(long long part, long long whole);

}  // namespace tallywick::pages
