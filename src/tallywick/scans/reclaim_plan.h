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
// - each scan with two or more stored results (grouping_key): its older runs
//   together. Kept are the newest run of every scan in the group that still
//   exists on the server, else the group's newest run; offered even when it
//   frees nothing, so the operator sees that;
// - a lone result (a key with one stored result) whose scan no longer exists,
//   or that has no scan (imports, agent results): offered when it alone frees
//   at least one address. A lone result of a scan that still exists is its
//   newest run and never offered: the next run would count its hosts again.
//   When the scan definitions could not be read, lone results are set apart
//   (`unverified`), in no candidate and no total.
// Runs of a duplicated scan are never offered on their own, so no result is in
// two candidates. A result whose addresses could not be read is in no
// candidate; it is named, and while any is unreadable every figure is an upper
// bound (it may hold the same addresses). Ranking: slots freed, largest first;
// ties keep the order in which their scan first appears in the server's listing.
// `cumulative` is what deleting a candidate with every one ranked above frees,
// over the union as the total is, so the last one's equals `total_slots`.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/sc/address_set.h"
#include "tallywick/scans/held_index.h"
#include "tallywick/sc/records.h"

namespace tallywick::scans {

using nlohmann::json;

using sc::ScanDefinition;
using sc::ScanResultRow;
using sc::HeldAddresses;
using sc::ResultAddresses;

// The scan definitions as read, or why they could not be.
struct ScanDefinitions {
  bool read = false;
  std::vector<ScanDefinition> scans;
  std::string error;
};

// Why a result may go, as far as its scan decides it.
enum class ScanCase {
  live,       // its scan still exists
  deleted,    // it names a scan the server no longer defines
  no_scan,    // it has no scan: an import or agent result
  unknown,    // the definitions could not be read
};

const char* case_name(ScanCase c);


struct ReclaimCandidate {
  std::string scan_name;        // the grouping key
  bool older_runs = false;      // true: a duplicated scan's older runs; false: one single result
  ScanCase scan_case = ScanCase::unknown;  // of the kept run (older runs) or of the result
  long long scan_id = 0;        // the scan the case is about, 0 for none
  std::vector<long long> ids;   // the results to delete, newest first
  long long kept_id = 0;        // older runs: the newest run, which stays
  std::vector<long long> kept_ids;  // older runs: every run that stays (one per live scan), newest first
  long long slots = 0;          // licence slots deleting `ids` frees at most
  long long cumulative = 0;     // deleting this and every candidate ranked above frees at most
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
  sc::ServerWords words;  // what the server said with the error
};

struct ReclaimPlan {
  std::vector<ReclaimCandidate> candidates;  // ranked
  std::vector<ReclaimCandidate> unverified;  // lone results set apart: the definitions could not be read
  bool scans_read = true;                    // the scan definitions were read
  std::string scans_error;                   // why not
  long long live_lone_kept = 0;              // lone results kept as their live scan's newest run
  std::vector<long long> offered_ids;        // every result in a candidate, in ranked order
  std::vector<FreeableSet> freeable;         // over offered_ids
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
ReclaimPlan plan_reclaim(const std::vector<ScanResultRow>& results, const std::vector<HeldAddresses>& held,
                         const ScanDefinitions& scans);
// The same from the addresses as the server answered them.
ReclaimPlan plan_reclaim(const std::vector<ScanResultRow>& results, const std::vector<ResultAddresses>& held,
                         const ScanDefinitions& scans);
// The same over an index made of `held` (whose address lists it took): the
// breakdown counts its causes with the same index.
ReclaimPlan plan_reclaim(const std::vector<ScanResultRow>& results, const std::vector<HeldAddresses>& held,
                         HeldIndex& index, const ScanDefinitions& scans);

// Slots freed by deleting exactly the offered results at `chosen` (indices
// into offered_ids), from the plan's freeable sets.
long long freed_by(const ReclaimPlan& plan, const std::vector<std::uint32_t>& chosen);

nlohmann::json to_json(const ReclaimCandidate& c);
nlohmann::json to_json(const UnreadableResult& u);

}  // namespace tallywick::scans
