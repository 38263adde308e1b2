#pragma once
// Which deletions of stored scan results give licence slots back, and how
// many at most. Pure: the caller reads from the server what each result holds.
//
// Deleting a set D of results can free at most the addresses held by some
// result in D and by no stored result outside D. An address counts once per
// repository (as the counted IPs do), so the key of an address is the
// result's repository and the IP text. The figure is exact over the sets read;
// it is still "at most" on the server, where other data sources (agents,
// passive listeners) can hold an address too.
//
// Candidates:
// - each duplicated scan (grouping_key, two or more results): its older runs
//   together, the newest run kept (the newest-first rule of the scan results
//   page); offered even when it frees nothing, so the operator sees that;
// - each result whose scan has a single stored result: offered when it alone
//   frees at least one address. Runs of a duplicated scan are never offered on
//   their own, so no result is in two candidates and figures never overlap.
// A result whose addresses could not be read is in no candidate; it is named,
// and while any is unreadable every figure is an upper bound (it may hold the
// same addresses). Ranking: slots freed, largest first; ties keep the order in
// which their scan first appears in the server's listing.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/sc/records.h"

namespace tallywick::scans {

using nlohmann::json;

using sc::ScanResultRow;
using sc::ResultAddresses;


struct ReclaimCandidate {
  std::string scan_name;        // the grouping key
  bool older_runs = false;      // true: a duplicated scan's older runs; false: one single result
  std::vector<long long> ids;   // the results to delete, newest first
  long long kept_id = 0;        // older runs: the newest run, which stays
  long long slots = 0;          // licence slots deleting `ids` frees at most
  long long held = 0;           // distinct addresses the results hold together
  long long scanned_ips = 0;    // sum of the server's scannedIPs over `ids`
  long long newest = 0;         // largest finish time among `ids`
  long long oldest = 0;         // smallest finish time among `ids`
  std::string repo_names;       // the results' repositories, ", " between distinct names
  long long unreadable_runs = 0;  // older runs left out because they could not be read
};

struct UnreadableResult {
  long long id = 0;
  std::string scan_name;  // grouping key
  std::string name;       // the result's own name
  std::string error;
};

struct ReclaimPlan {
  std::vector<ReclaimCandidate> candidates;  // ranked
  long long total_slots = 0;                 // all candidates together, over their union
  long long results_examined = 0;            // stored results listed
  std::vector<UnreadableResult> unreadable;  // in the server's order
  bool upper_bounds = false;                 // some result could not be read
  long long singles_freeing_nothing = 0;     // single results that free no slot alone
  long long duplicated_scans = 0;            // scans with two or more stored results
  long long duplicated_scans_unread = 0;     // of those, scans none of whose older runs could be read
};

// `held[i]` is what `results[i]` holds; both in the server's order.
// Throws std::invalid_argument when the two lists differ in length.
ReclaimPlan plan_reclaim(const std::vector<ScanResultRow>& results, const std::vector<ResultAddresses>& held);

nlohmann::json to_json(const ReclaimCandidate& c);
nlohmann::json to_json(const UnreadableResult& u);

}  // namespace tallywick::scans
