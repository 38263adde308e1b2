#include "tallywick/scans/arrivals.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>

namespace tallywick::scans {

long long finished_at(const ScanResultRow& r) { return r.finish_time ? r.finish_time : r.import_finish; }

Arrivals recent_arrivals(const std::vector<ScanResultRow>& results, const std::vector<ResultAddresses>& held,
                         long long since) {
  if (results.size() != held.size()) throw std::invalid_argument("recent_arrivals: one address set per result is needed");
  return recent_arrivals(results, sc::compact(held), since);
}

// An address is new to a result when no result finished before it holds it:
// when the earliest second among its holders is the result's own. So each
// repository's held addresses are sorted once, with the rank of their
// result in time, and each address's holders are walked once.
Arrivals recent_arrivals(const std::vector<ScanResultRow>& results, const std::vector<HeldAddresses>& held,
                         long long since) {
  if (results.size() != held.size()) throw std::invalid_argument("recent_arrivals: one address set per result is needed");
  Arrivals out;
  out.results_examined = static_cast<long long>(results.size());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!held[i].read) {
      out.unread.push_back({results[i].id, results[i].scan_name.empty() ? results[i].name : results[i].scan_name,
                            finished_at(results[i]), held[i].error, held[i].words});
      continue;
    }
    if (finished_at(results[i]) > 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return finished_at(results[a]) < finished_at(results[b]); });

  // The results in time order (their rank), per repository.
  std::map<long long, std::vector<std::uint32_t>> ranks_by_repo;
  for (std::size_t k = 0; k < order.size(); ++k)
    ranks_by_repo[results[order[k]].repo_id].push_back(static_cast<std::uint32_t>(k));
  std::vector<long long> fresh(order.size(), 0);
  auto second_of = [&](std::uint32_t rank) { return finished_at(results[order[rank]]); };

  std::vector<std::uint64_t> entries;  // address << 32 | rank
  for (const auto& [repo, ranks] : ranks_by_repo) {
    entries.clear();
    std::map<std::string_view, long long> first_text;  // the rare address that is not IPv4: its earliest second
    for (std::uint32_t rank : ranks) {
      const HeldAddresses& h = held[order[rank]];
      for (std::uint32_t a : h.ipv4) entries.push_back(static_cast<std::uint64_t>(a) << 32 | rank);
      for (const std::string& ip : h.other) {
        auto [it, added] = first_text.try_emplace(ip, second_of(rank));
        if (added || it->second == second_of(rank)) ++fresh[rank];
      }
    }
    // Ranks follow time, so an address's holders come earliest first.
    std::sort(entries.begin(), entries.end());
    for (std::size_t at = 0; at < entries.size();) {
      const std::uint64_t address = entries[at] >> 32;
      const long long earliest = second_of(static_cast<std::uint32_t>(entries[at]));
      for (; at < entries.size() && entries[at] >> 32 == address; ++at) {
        const auto rank = static_cast<std::uint32_t>(entries[at]);
        if (second_of(rank) == earliest) ++fresh[rank];
      }
    }
  }
  // The earliest read run of each scan in each repository (`order` runs
  // earliest first): any later run of it has a stored baseline.
  std::map<std::pair<long long, long long>, long long> first_run;  // (repository, scan) -> second
  for (std::size_t i : order)
    if (results[i].scan_id > 0) first_run.try_emplace({results[i].repo_id, results[i].scan_id}, finished_at(results[i]));
  for (std::size_t k = 0; k < order.size(); ++k) {
    const ScanResultRow& r = results[order[k]];
    const long long second = finished_at(r);
    if (second < since) continue;
    const auto first = r.scan_id > 0 ? first_run.find({r.repo_id, r.scan_id}) : first_run.end();
    const bool exact = first != first_run.end() && first->second < second;
    out.recent.push_back({r.id, r.name, r.scan_name.empty() ? r.name : r.scan_name, r.repo_name, second,
                          static_cast<long long>(held[order[k]].size()), fresh[k], exact});
    (exact ? out.exact_sum : out.upper_sum) += fresh[k];
  }
  std::stable_sort(out.recent.begin(), out.recent.end(),
                   [](const Arrival& a, const Arrival& b) { return a.new_addresses > b.new_addresses; });
  long long latest = 0;
  for (const auto& a : out.recent) latest = std::max(latest, a.finished);
  for (const auto& u : out.unread)
    if (!out.recent.empty() && (u.finished == 0 || u.finished < latest)) out.upper_bounds = true;
  return out;
}

}  // namespace tallywick::scans
