#pragma once
// Runs of the same scan that have piled up on the server. Pure functions over
// the scan result rows; nothing here talks to the server.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/sc/records.h"

namespace tallywick::scans {

using nlohmann::json;

using sc::ScanResultRow;

// The results that share one grouping key, newest first.
struct DuplicateGroup {
  std::string scan_name;  // the shared grouping key
  long long count = 0;    // at least 2
  long long newest = 0;   // largest finish time
  long long oldest = 0;   // smallest finish time (0 when a member has none)
  long long total_ips = 0;
  std::vector<long long> ids;  // newest first
};

// The scan's name, else the result's own name, else "(unnamed)".
std::string grouping_key(const ScanResultRow& r);

// Stable sort by finish time, largest first: equal times keep their order.
void sort_newest_first(std::vector<ScanResultRow>& rows);

// Groups of two or more results under the same key (exact text), biggest
// group first; groups of equal size keep the order in which their keys first
// appear in `results` (the server's order).
std::vector<DuplicateGroup> duplicate_groups(const std::vector<ScanResultRow>& results);

// The rows behind each group of duplicate_groups(results), in the same order,
// each group's rows newest first.
std::vector<std::vector<ScanResultRow>> duplicate_group_rows(const std::vector<ScanResultRow>& results);

nlohmann::json to_json(const DuplicateGroup& g);

}  // namespace tallywick::scans
