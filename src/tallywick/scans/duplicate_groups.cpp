/*
 * Gathers scan results under a shared key and summarises each key that occurs more than once.
 * duplicate_group_rows groups and orders the rows; duplicate_groups reduces each of its groups to
 * one record, relying on the newest-first order to read both time limits off the ends.
 */
#include "tallywick/scans/duplicate_groups.h"

#include <algorithm>
#include <map>

namespace tallywick::scans {

std::string grouping_key(const ScanResultRow& r) {
  if (!r.scan_name.empty()) return r.scan_name;
  if (!r.name.empty()) return r.name;
  return "(unnamed)";
}

void sort_newest_first(std::vector<ScanResultRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ScanResultRow& a, const ScanResultRow& b) { return a.finish_time > b.finish_time; });
}

std::vector<std::vector<ScanResultRow>> duplicate_group_rows(const std::vector<ScanResultRow>& results) {
  // Keys in order of first appearance, each with its rows in server order.
  std::vector<std::string> order;
  std::map<std::string, std::vector<ScanResultRow>> by_key;
  for (const auto& r : results) {
    auto key = grouping_key(r);
    auto [it, fresh] = by_key.try_emplace(key);
    // The map iterates by key text, so this list alone remembers which key came first.
    if (fresh) order.push_back(key);
    it->second.push_back(r);
  }

  std::vector<std::vector<ScanResultRow>> groups;
  for (const auto& key : order) {
    auto& rows = by_key[key];
    if (rows.size() < 2) continue;
    sort_newest_first(rows);
    groups.push_back(std::move(rows));
  }
  // Groups arrive here in order of first appearance, and stability keeps it among equals: sizes 2,
  // 3, 2 come out as 3, then the first 2, then the second.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return groups;
}

std::vector<DuplicateGroup> duplicate_groups(const std::vector<ScanResultRow>& results) {
  std::vector<DuplicateGroup> groups;
  for (const auto& rows : duplicate_group_rows(results)) {
    DuplicateGroup g;
    // A group has at least two rows, so front() and back() exist.
    g.scan_name = grouping_key(rows.front());
    g.count = static_cast<long long>(rows.size());
    g.newest = rows.front().finish_time;
    g.oldest = rows.back().finish_time;
    for (const auto& r : rows) {
      g.total_ips += r.scanned_ips;
      g.ids.push_back(r.id);
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

nlohmann::json to_json(const DuplicateGroup& g) {
  return {{"scan_name", g.scan_name}, {"count", g.count},         {"newest", g.newest},
          {"oldest", g.oldest},       {"total_ips", g.total_ips}, {"ids", g.ids}};
}

}  // namespace tallywick::scans
