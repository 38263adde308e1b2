/*
 * Decides which stored results could be deleted and how many addresses each choice frees. Two of
 * the plan_reclaim overloads only prepare a HeldIndex and hand over to the third, which groups
 * results by key, settles which runs stay, gets each group's own figure from the index, ranks the
 * groups and then walks the ranking for running totals. The index keeps one shared tally, so the
 * deleting() calls come before start_adding(), and freeable() comes last. freed_by() later answers
 * for any selection from the finished plan, without the index.
 */
#include "tallywick/scans/reclaim_plan.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "tallywick/scans/duplicate_groups.h"
#include "tallywick/text.h"

namespace tallywick::scans {
namespace {

// Indices of the results under each grouping key, keys in order of first
// appearance, each key's results newest first (stable, as on the scan results page).
std::vector<std::vector<std::size_t>> groups_by_key(const std::vector<ScanResultRow>& results) {
  std::vector<std::vector<std::size_t>> groups;
  std::map<std::string, std::size_t, std::less<>> slot;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The proposed position is used only for a new key, whose empty group is appended next; a
    // known key keeps its old one.
    auto [it, fresh] = slot.try_emplace(grouping_key(results[i]), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  for (auto& g : groups)
    std::stable_sort(g.begin(), g.end(),
                     [&](std::size_t a, std::size_t b) { return results[a].finish_time > results[b].finish_time; });
  return groups;
}

ReclaimCandidate describe(const std::vector<ScanResultRow>& results, const std::vector<std::size_t>& chosen) {
  ReclaimCandidate c;
  std::vector<std::string> repos;
  for (std::size_t i : chosen) {
    const ScanResultRow& r = results[i];
    c.ids.push_back(r.id);
    c.scanned_ips += r.scanned_ips;
    // The first row sets both limits outright; taking std::min from the initial 0 would leave
    // oldest at 0 for positive times.
    c.newest = c.ids.size() == 1 ? r.finish_time : std::max(c.newest, r.finish_time);
    c.oldest = c.ids.size() == 1 ? r.finish_time : std::min(c.oldest, r.finish_time);
    if (std::find(repos.begin(), repos.end(), r.repo_name) == repos.end()) repos.push_back(r.repo_name);
  }
  for (const auto& name : repos) c.repo_names += (c.repo_names.empty() ? "" : ", ") + name;
  return c;
}

ScanCase case_of(const ScanResultRow& r, const ScanDefinitions& scans, const std::set<long long>& ids,
                 const std::set<std::string, std::less<>>& names) {
  if (!scans.read) return ScanCase::unknown;
  // A positive scan id settles the case by itself: a row whose id is gone counts as deleted even
  // when a defined scan has the same name.
  if (r.scan_id > 0) return ids.count(r.scan_id) ? ScanCase::live : ScanCase::deleted;
  // A row without a scan id may still be a run of a defined scan whose member
  // the listing left out: a defined scan of that name keeps it.
  if (names.count(grouping_key(r))) return ScanCase::live;
  return ScanCase::no_scan;
}

}  // namespace

const char* case_name(ScanCase c) {
  switch (c) {
    case ScanCase::live: return "live";
    case ScanCase::deleted: return "deleted";
    case ScanCase::no_scan: return "no_scan";
    case ScanCase::unknown: break;
  }
  return "unknown";
}

ReclaimPlan plan_reclaim(const std::vector<ScanResultRow>& results, const std::vector<ResultAddresses>& held,
                         const ScanDefinitions& scans) {
  if (results.size() != held.size()) throw std::invalid_argument("plan_reclaim: one address set per result is needed");
  std::vector<HeldAddresses> compact = sc::compact(held);
  // The index empties the address lists in compact, but the planning below still reads the read
  // flag, error and words, which stay in place.
  HeldIndex index = HeldIndex::taking(results, compact);
  return plan_reclaim(results, compact, index, scans);
}

ReclaimPlan plan_reclaim(const std::vector<ScanResultRow>& results, const std::vector<HeldAddresses>& held,
                         const ScanDefinitions& scans) {
  if (results.size() != held.size()) throw std::invalid_argument("plan_reclaim: one address set per result is needed");
  HeldIndex index(results, held);
  return plan_reclaim(results, held, index, scans);
}

ReclaimPlan plan_reclaim(const std::vector<ScanResultRow>& results, const std::vector<HeldAddresses>& held,
                         HeldIndex& index, const ScanDefinitions& scans) {
  if (results.size() != held.size()) throw std::invalid_argument("plan_reclaim: one address set per result is needed");
  ReclaimPlan plan;
  plan.results_examined = static_cast<long long>(results.size());
  plan.scans_read = scans.read;
  plan.scans_error = scans.error;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (held[i].read) continue;
    plan.unreadable.push_back({results[i].id, grouping_key(results[i]), results[i].name, held[i].error, held[i].words});
  }
  plan.upper_bounds = !plan.unreadable.empty();

  std::set<long long> live_ids;
  std::set<std::string, std::less<>> live_names;
  for (const auto& d : scans.scans) {
    if (d.id > 0) live_ids.insert(d.id);
    if (!d.name.empty()) live_names.insert(d.name);
  }
  std::vector<ScanCase> cases;
  cases.reserve(results.size());
  for (const auto& r : results) cases.push_back(case_of(r, scans, live_ids, live_names));

  struct Building {
    ReclaimCandidate c;
    std::vector<std::size_t> chosen;
  };
  std::vector<Building> offered, unverified;
  for (const auto& group : groups_by_key(results)) {
    // The newest run of every scan of this key that still exists stays; with
    // none, the newest run of the key does (a lone one may go).
    std::vector<std::size_t> kept;
    std::set<long long> live_scans;
    // The group runs newest first, so the first live row met for a scan id is that scan's newest
    // run. Live rows without an id share -1 and keep one run between them. Runs of live scans 7,
    // 7, 9 keep the first and third and leave the second to be offered.
    for (std::size_t k : group)
      if (cases[k] == ScanCase::live && live_scans.insert(results[k].scan_id > 0 ? results[k].scan_id : -1).second)
        kept.push_back(k);
    const bool older_runs = group.size() > 1;
    if (kept.empty() && older_runs) kept.push_back(group.front());
    if (!older_runs && !kept.empty()) {
      ++plan.live_lone_kept;
      continue;
    }
    std::vector<std::size_t> chosen;
    long long skipped = 0;
    for (std::size_t k : group) {
      if (std::find(kept.begin(), kept.end(), k) != kept.end()) continue;
      // An unreadable run has an empty set in the index, so choosing it would look like freeing
      // nothing; it is counted apart instead.
      if (held[k].read) chosen.push_back(k);
      else ++skipped;
    }
    if (older_runs) ++plan.duplicated_scans;
    if (chosen.empty()) {
      // With nothing skipped, chosen is empty because every run stays as the newest of its own
      // live scan, which is not a reading failure.
      if (older_runs && skipped > 0) ++plan.duplicated_scans_unread;
      continue;
    }
    // This is the figure for the group by itself; addresses shared with another candidate show up
    // only in the cumulative pass.
    auto outcome = index.deleting(chosen);
    if (!older_runs && outcome.freed == 0) {
      ++plan.singles_freeing_nothing;
      continue;
    }
    Building b{describe(results, chosen), chosen};
    ReclaimCandidate& c = b.c;
    c.scan_name = grouping_key(results[group.front()]);
    c.older_runs = older_runs;
    // kept cannot be empty when there are older runs, since the newest run was put there if no
    // live one was found.
    const std::size_t about = older_runs ? kept.front() : chosen.front();
    c.scan_case = cases[about];
    c.scan_id = results[about].scan_id > 0 ? results[about].scan_id : 0;
    for (std::size_t k : kept) c.kept_ids.push_back(results[k].id);
    c.kept_id = c.kept_ids.empty() ? 0 : c.kept_ids.front();
    c.slots = outcome.freed;
    c.held = outcome.held;
    c.unreadable_runs = skipped;
    (c.scan_case == ScanCase::unknown && !older_runs ? unverified : offered).push_back(std::move(b));
  }
  auto by_slots = [](const Building& a, const Building& b) { return a.c.slots > b.c.slots; };
  std::stable_sort(offered.begin(), offered.end(), by_slots);
  std::stable_sort(unverified.begin(), unverified.end(), by_slots);

  std::vector<std::size_t> everything;
  index.start_adding();
  for (auto& b : offered) {
    // Cumulative can exceed the sum of the slots. If two candidates free 5 and 3 alone and one
    // further address is held by just those two, the running figures are 5 and 9.
    b.c.cumulative = index.add(b.chosen);
    everything.insert(everything.end(), b.chosen.begin(), b.chosen.end());
    plan.candidates.push_back(std::move(b.c));
  }
  plan.total_slots = plan.candidates.empty() ? 0 : plan.candidates.back().cumulative;
  for (auto& b : unverified) plan.unverified.push_back(std::move(b.c));
  // Uses the same order as the list given to freeable(), so an index k in a FreeableSet means
  // offered_ids[k].
  for (std::size_t k : everything) plan.offered_ids.push_back(results[k].id);
  // This resets the index's running total, which is why the cumulative figures are taken before
  // it.
  plan.freeable = index.freeable(everything);
  return plan;
}

// A set counts only when all its holders are chosen. With 4 addresses held by {0} and 2 by {0, 1},
// choosing 0 gives 4, choosing 1 gives 0 and choosing both gives 6. Repeated indices change
// nothing, and those past the end of offered_ids are ignored.
long long freed_by(const ReclaimPlan& plan, const std::vector<std::uint32_t>& chosen) {
  std::vector<bool> in(plan.offered_ids.size(), false);
  for (std::uint32_t k : chosen)
    if (k < in.size()) in[k] = true;
  long long n = 0;
  for (const auto& f : plan.freeable) {
    bool all = true;
    for (std::uint32_t k : f.results) all = all && in[k];
    if (all) n += f.count;
  }
  return n;
}

nlohmann::json to_json(const ReclaimCandidate& c) {
  std::string ids_text;
  // Ids 12 and 15 become "12 15", in the same newest-first order as the ids array.
  for (long long id : c.ids) ids_text += (ids_text.empty() ? "" : " ") + std::to_string(id);
  return {{"scan_name", c.scan_name},   {"older_runs", c.older_runs}, {"ids", c.ids},
          {"ids_text", ids_text},       {"runs", static_cast<long long>(c.ids.size())},
          {"case", case_name(c.scan_case)}, {"scan_id", c.scan_id},   {"kept_ids", c.kept_ids},
          {"kept_id", c.kept_id},       {"slots", c.slots},           {"held", c.held},
          {"cumulative", c.cumulative},
          {"scanned_ips", c.scanned_ips}, {"newest", c.newest},       {"oldest", c.oldest},
          {"repo_names", c.repo_names}, {"unreadable_runs", c.unreadable_runs}};
}

// The server's words stay in the plan and are not written to the JSON.
nlohmann::json to_json(const UnreadableResult& u) {
  return {{"id", u.id}, {"scan_name", u.scan_name}, {"name", u.name}, {"error", u.error}};
}

}  // namespace tallywick::scans
