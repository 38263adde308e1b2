#include "tallywick/scans/arrivals.h"

#include <algorithm>
#include <unordered_set>

namespace tallywick::scans {

long long finished_at(const ScanResultRow& r) { return r.finish_time ? r.finish_time : r.import_finish; }

Arrivals recent_arrivals(const std::vector<ScanResultRow>& results, const std::vector<ResultAddresses>& held,
                         long long since) {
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

  std::unordered_set<std::string> earlier;  // "repository/ip" held by a result finished before the current second
  std::string key;
  for (std::size_t at = 0; at < order.size();) {
    const long long second = finished_at(results[order[at]]);
    std::size_t end = at;
    while (end < order.size() && finished_at(results[order[end]]) == second) ++end;
    for (std::size_t k = at; k < end; ++k) {
      const ScanResultRow& r = results[order[k]];
      if (second < since) continue;
      std::unordered_set<std::string> mine;
      long long fresh = 0;
      for (const std::string& ip : held[order[k]].ips) {
        key = std::to_string(r.repo_id) + '/' + ip;
        if (!mine.insert(key).second) continue;
        if (!earlier.count(key)) ++fresh;
      }
      out.recent.push_back({r.id, r.name, r.scan_name.empty() ? r.name : r.scan_name, r.repo_name, second,
                            static_cast<long long>(mine.size()), fresh});
    }
    for (std::size_t k = at; k < end; ++k)
      for (const std::string& ip : held[order[k]].ips) earlier.insert(std::to_string(results[order[k]].repo_id) + '/' + ip);
    at = end;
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
