// Findings grouped by scan: order, first and last sightings, severities.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tallywick/sc/records.h"
#include "tallywick/scans/scan_group.h"

namespace {

using nlohmann::json;
using tallywick::sc::Finding;

// The severity defaults to Info, so cases about order and times find all their findings in the
// last of the five counts.
Finding finding(long long scan, long long first, long long last, std::string severity = "Info") {
  Finding f;
  f.scan_id = scan;
  f.first_seen = first;
  f.last_seen = last;
  f.severity = std::move(severity);
  return f;
}

// scan_id, finding_count, first_seen, last_seen, {critical, high, medium, low, info}
json group(long long scan, long long n, long long first, long long last, std::vector<long long> sev) {
  // sev is read by position and must hold five counts, from critical down to info. finding_count
  // is passed separately because a finding with an unknown severity adds to the total but to none
  // of the five.
  return {{"scan_id", scan},
          {"finding_count", n},
          {"first_seen", first},
          {"last_seen", last},
          {"severities", {{"critical", sev[0]}, {"high", sev[1]}, {"medium", sev[2]}, {"low", sev[3]}, {"info", sev[4]}}}};
}

// Begins as an empty array, not null, so that no findings compares equal to json::array(). The
// order of groups is part of the comparison.
json grouped(const std::vector<Finding>& findings) {
  json out = json::array();
  for (const auto& g : tallywick::scans::group_by_scan(findings)) out.push_back(tallywick::scans::to_json(g));
  return out;
}

TEST(ScanGroups, GroupingAndOrdering) {
  struct Case {
    const char* what;
    std::vector<Finding> findings;  // in the order the server returned them
    json expected;
  };
  // In the second case scan 7 has findings last seen at 100 and 200, so its newest is 200 and its
  // first sighting min(10, 30) = 10. Scan 9 was seen at 300 and goes ahead although it appears
  // later in the input. In the severity case 2 + 1 + 1 + 1 + 2 = 7 of the 11 findings are counted
  // by severity; the empty text, "urgent", " info" with its leading blank and "4" make up the
  // other four.
  const std::vector<Case> cases = {
      {"no findings", {}, json::array()},
      {"scans 7, 9, 7 seen at 100, 300, 200: scan 9 first",
       {finding(7, 10, 100), finding(9, 20, 300), finding(7, 30, 200)},
       json::array({group(9, 1, 20, 300, {0, 0, 0, 0, 1}), group(7, 2, 10, 200, {0, 0, 0, 0, 2})})},
      {"equal newest times keep the order of first appearance",
       {finding(5, 1, 100), finding(3, 1, 100), finding(8, 1, 50), finding(3, 1, 40), finding(4, 1, 100)},
       json::array({group(5, 1, 1, 100, {0, 0, 0, 0, 1}), group(3, 2, 1, 100, {0, 0, 0, 0, 2}),
                    group(4, 1, 1, 100, {0, 0, 0, 0, 1}), group(8, 1, 1, 50, {0, 0, 0, 0, 1})})},
      {"first seen is the smallest non-zero one; 0 when none has one",
       {finding(1, 0, 10), finding(1, 50, 10), finding(1, 70, 10), finding(2, 0, 5), finding(2, 0, 5)},
       json::array({group(1, 3, 50, 10, {0, 0, 0, 0, 3}), group(2, 2, 0, 5, {0, 0, 0, 0, 2})})},
      {"findings without last seen sort last and report 0",
       {finding(4, 0, 0), finding(6, 0, 20), finding(4, 0, 0)},
       json::array({group(6, 1, 0, 20, {0, 0, 0, 0, 1}), group(4, 2, 0, 0, {0, 0, 0, 0, 2})})},
      {"findings without a scan id form group 0",
       {finding(0, 5, 50), finding(12, 5, 60), finding(0, 4, 70)},
       json::array({group(0, 2, 4, 70, {0, 0, 0, 0, 2}), group(12, 1, 5, 60, {0, 0, 0, 0, 1})})},
      {"severity texts in any case; unknown and empty count only in the total",
       {finding(1, 1, 1, "Critical"), finding(1, 1, 1, "critical"), finding(1, 1, 1, "HIGH"),
        finding(1, 1, 1, "Medium"), finding(1, 1, 1, "low"), finding(1, 1, 1, "INFO"),
        finding(1, 1, 1, "Informational"), finding(1, 1, 1, ""), finding(1, 1, 1, "urgent"),
        finding(1, 1, 1, " info"), finding(1, 1, 1, "4")},
       json::array({group(1, 11, 1, 1, {2, 1, 1, 1, 2})})},
  };
  // The trace names the case in a failure message, since the two JSON texts alone do not tell
  // which one it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(grouped(c.findings), c.expected);
  }
}

}  // namespace
