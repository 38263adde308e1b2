#include "tallywick/scans/reclaim_plan.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "tallywick/scans/duplicate_groups.h"
#include "tallywick/text.h"

namespace tallywick::scans {
namespace {

// Addresses as small numbers, with the number of readable stored results
// holding each. Deleting a set frees an address when every holder is in it.
// IPv4 addresses are keyed by number, anything else by its text.
class AddressIndex {
 public:
  AddressIndex(const std::vector<ScanResultRow>& results, const std::vector<ResultAddresses>& held)
      : per_result_(results.size()) {
    std::size_t total = 0;
    for (const auto& h : held) total += h.ips.size();
    numeric_.reserve(total);
    std::string key;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!held[i].read) continue;
      auto& mine = per_result_[i];
      mine.reserve(held[i].ips.size());
      const long long repo_id = results[i].repo_id;
      const bool small_repo = repo_id >= 0 && repo_id <= 0xFFFFFFFFLL;
      const std::string repo = std::to_string(repo_id) + '/';
      for (const std::string& ip : held[i].ips) {
        const auto fresh_id = static_cast<std::uint32_t>(holders_.size());
        std::uint32_t id;
        bool fresh;
        std::optional<std::uint32_t> n = small_repo ? text::parse_ipv4(ip) : std::nullopt;
        if (n) {
          auto [it, added] = numeric_.try_emplace(static_cast<std::uint64_t>(repo_id) << 32 | *n, fresh_id);
          id = it->second;
          fresh = added;
        } else {
          key.assign(repo).append(ip);
          auto [it, added] = text_.try_emplace(key, fresh_id);
          id = it->second;
          fresh = added;
        }
        if (fresh) holders_.push_back(0);
        mine.push_back(id);
      }
      std::sort(mine.begin(), mine.end());
      mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
      for (std::uint32_t a : mine) ++holders_[a];
    }
    scratch_.assign(holders_.size(), 0);
  }

  struct Outcome {
    long long freed = 0;
    long long held = 0;
  };

  // Deleting exactly the results at `chosen` (readable ones, each once).
  Outcome deleting(const std::vector<std::size_t>& chosen) {
    touched_.clear();
    for (std::size_t r : chosen)
      for (std::uint32_t a : per_result_[r])
        if (scratch_[a]++ == 0) touched_.push_back(a);
    Outcome o;
    o.held = static_cast<long long>(touched_.size());
    for (std::uint32_t a : touched_) {
      if (scratch_[a] == holders_[a]) ++o.freed;
      scratch_[a] = 0;
    }
    return o;
  }

 private:
  std::unordered_map<std::uint64_t, std::uint32_t> numeric_;
  std::unordered_map<std::string, std::uint32_t> text_;
  std::vector<std::uint32_t> holders_;
  std::vector<std::vector<std::uint32_t>> per_result_;
  std::vector<std::uint32_t> scratch_;
  std::vector<std::uint32_t> touched_;
};

// Indices of the results under each grouping key, keys in order of first
// appearance, each key's results newest first (stable, as on the scan results page).
std::vector<std::vector<std::size_t>> groups_by_key(const std::vector<ScanResultRow>& results) {
  std::vector<std::vector<std::size_t>> groups;
  std::map<std::string, std::size_t, std::less<>> slot;
  for (std::size_t i = 0; i < results.size(); ++i) {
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
    c.newest = c.ids.size() == 1 ? r.finish_time : std::max(c.newest, r.finish_time);
    c.oldest = c.ids.size() == 1 ? r.finish_time : std::min(c.oldest, r.finish_time);
    if (std::find(repos.begin(), repos.end(), r.repo_name) == repos.end()) repos.push_back(r.repo_name);
  }
  for (const auto& name : repos) c.repo_names += (c.repo_names.empty() ? "" : ", ") + name;
  return c;
}

}  // namespace

ReclaimPlan plan_reclaim(const std::vector<ScanResultRow>& results, const std::vector<ResultAddresses>& held) {
  if (results.size() != held.size()) throw std::invalid_argument("plan_reclaim: one address set per result is needed");
  ReclaimPlan plan;
  plan.results_examined = static_cast<long long>(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (held[i].read) continue;
    plan.unreadable.push_back({results[i].id, grouping_key(results[i]), results[i].name, held[i].error});
  }
  plan.upper_bounds = !plan.unreadable.empty();

  AddressIndex index(results, held);
  std::vector<std::size_t> everything;
  for (const auto& group : groups_by_key(results)) {
    std::vector<std::size_t> chosen;
    long long skipped = 0;
    for (std::size_t k = group.size() > 1 ? 1 : 0; k < group.size(); ++k) {
      if (held[group[k]].read) chosen.push_back(group[k]);
      else ++skipped;
    }
    const bool older_runs = group.size() > 1;
    if (older_runs) ++plan.duplicated_scans;
    if (chosen.empty()) {
      if (older_runs) ++plan.duplicated_scans_unread;
      continue;
    }
    auto outcome = index.deleting(chosen);
    if (!older_runs && outcome.freed == 0) {
      ++plan.singles_freeing_nothing;
      continue;
    }
    ReclaimCandidate c = describe(results, chosen);
    c.scan_name = grouping_key(results[group.front()]);
    c.older_runs = older_runs;
    c.kept_id = older_runs ? results[group.front()].id : 0;
    c.slots = outcome.freed;
    c.held = outcome.held;
    c.unreadable_runs = skipped;
    plan.candidates.push_back(std::move(c));
    everything.insert(everything.end(), chosen.begin(), chosen.end());
  }
  std::stable_sort(plan.candidates.begin(), plan.candidates.end(),
                   [](const ReclaimCandidate& a, const ReclaimCandidate& b) { return a.slots > b.slots; });
  plan.total_slots = index.deleting(everything).freed;
  return plan;
}

nlohmann::json to_json(const ReclaimCandidate& c) {
  std::string ids_text;
  for (long long id : c.ids) ids_text += (ids_text.empty() ? "" : " ") + std::to_string(id);
  return {{"scan_name", c.scan_name},   {"older_runs", c.older_runs}, {"ids", c.ids},
          {"ids_text", ids_text},       {"runs", static_cast<long long>(c.ids.size())},
          {"kept_id", c.kept_id},       {"slots", c.slots},           {"held", c.held},
          {"scanned_ips", c.scanned_ips}, {"newest", c.newest},       {"oldest", c.oldest},
          {"repo_names", c.repo_names}, {"unreadable_runs", c.unreadable_runs}};
}

nlohmann::json to_json(const UnreadableResult& u) {
  return {{"id", u.id}, {"scan_name", u.scan_name}, {"name", u.name}, {"error", u.error}};
}

}  // namespace tallywick::scans
