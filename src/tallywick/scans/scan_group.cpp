/*
 * Collects findings into one ScanGroup per scan id in a single pass, then sorts the groups and can
 * turn them into JSON. While group_by_scan runs, a map leads from scan id to a slot in a vector of
 * Building, which pairs the group with its sort key. The functions keep no state between calls.
 */
#include "tallywick/scans/scan_group.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>

namespace tallywick::scans {

namespace {

struct Building {
  ScanGroup group;
  long long sort_key = 0;  // largest last_seen, a missing one counting as 0
};

// Text that matches none of the names is counted nowhere, so the five counters can add up to less
// than finding_count.
void count_severity(SeverityCounts& s, const std::string& text) {
  std::string t = text;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "critical") ++s.critical;
  else if (t == "high") ++s.high;
  else if (t == "medium") ++s.medium;
  else if (t == "low") ++s.low;
  else if (t == "info" || t == "informational") ++s.info;
}

}  // namespace

std::vector<ScanGroup> group_by_scan(const std::vector<Finding>& findings) {
  std::vector<Building> groups;
  std::unordered_map<long long, std::size_t> index;
  for (const Finding& f : findings) {
    // groups.size() is the slot a new id is about to fill; an index stays valid when push_back
    // reallocates, a pointer would not.
    auto [it, fresh] = index.try_emplace(f.scan_id, groups.size());
    if (fresh) {
      Building b;
      b.group.scan_id = f.scan_id;
      b.sort_key = f.last_seen;
      groups.push_back(b);
    }
    Building& b = groups[it->second];
    ScanGroup& g = b.group;
    ++g.finding_count;
    b.sort_key = std::max(b.sort_key, f.last_seen);
    // Zero means no time: first_seen values 0, 50, 30 give 30.
    if (f.first_seen != 0 && (g.first_seen == 0 || f.first_seen < g.first_seen)) g.first_seen = f.first_seen;
    if (f.last_seen != 0 && (g.last_seen == 0 || f.last_seen > g.last_seen)) g.last_seen = f.last_seen;
    count_severity(g.severities, f.severity);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Building& a, const Building& b) { return a.sort_key > b.sort_key; });
  std::vector<ScanGroup> out;
  out.reserve(groups.size());
  for (auto& b : groups) out.push_back(b.group);
  return out;
}

nlohmann::json to_json(const SeverityCounts& s) {
  nlohmann::json j = nlohmann::json::object();
  j["critical"] = s.critical;
  j["high"] = s.high;
  j["medium"] = s.medium;
  j["low"] = s.low;
  j["info"] = s.info;
  return j;
}

nlohmann::json to_json(const ScanGroup& g) {
  return {{"scan_id", g.scan_id},       {"finding_count", g.finding_count}, {"first_seen", g.first_seen},
          {"last_seen", g.last_seen},   {"severities", to_json(g.severities)}};
}

}  // namespace tallywick::scans
