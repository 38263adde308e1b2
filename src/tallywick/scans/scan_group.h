#pragma once
// Findings of one address grouped by the scan that reported them.
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/sc/records.h"

namespace tallywick::scans {

using nlohmann::json;

using sc::Finding;

struct SeverityCounts {
  long long critical = 0;
  long long high = 0;
  long long medium = 0;
  long long low = 0;
  long long info = 0;
};

struct ScanGroup {
  long long scan_id = 0;        // 0 gathers findings without a scan id
  long long finding_count = 0;
  long long first_seen = 0;     // smallest non-zero first_seen, 0 when none
  long long last_seen = 0;      // largest non-zero last_seen, 0 when none
  SeverityCounts severities;
};

// One group per scan id, newest last_seen first; equal ones keep the order in
// which their scan id first occurs among the findings.
std::vector<ScanGroup> group_by_scan(const std::vector<Finding>& findings);

nlohmann::json to_json(const SeverityCounts& s);
nlohmann::json to_json(const ScanGroup& g);

}  // namespace tallywick::scans
