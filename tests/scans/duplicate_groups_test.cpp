// Duplicate groups of scan results: grouping, group rows and the newest-first order.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tallywick/sc/records.h"
#include "tallywick/scans/duplicate_groups.h"

namespace {

using nlohmann::json;
using tallywick::sc::ScanResultRow;
using tallywick::scans::DuplicateGroup;

// Sets only the fields these tests vary. An omitted ips stays 0, which is why many expected groups
// below carry total_ips 0.
ScanResultRow row(long long id, std::string scan_name, std::string name, long long finish, long long ips = 0) {
  ScanResultRow r;
  r.id = id;
  r.scan_name = std::move(scan_name);
  r.name = std::move(name);
  r.finish_time = finish;
  r.scanned_ips = ips;
  return r;
}

// The count is derived from ids, so an expected group cannot disagree with itself. JSON arrays
// compare by position, so ids must be given in the order the group should list them.
json group(std::string key, long long newest, long long oldest, long long total_ips, std::vector<long long> ids) {
  return {{"scan_name", key},    {"count", static_cast<long long>(ids.size())},
          {"newest", newest},    {"oldest", oldest},
          {"total_ips", total_ips}, {"ids", ids}};
}

// Starts from an explicit array because a default json is null and would not equal the
// json::array() expected when no group forms. Going through to_json lets one comparison cover the
// members, the ids and the order of groups.
json groups_json(const std::vector<ScanResultRow>& rows) {
  json out = json::array();
  for (const auto& g : tallywick::scans::duplicate_groups(rows)) out.push_back(tallywick::scans::to_json(g));
  return out;
}

TEST(DuplicateGroups, GroupingAndOrdering) {
  struct Case {
    const char* what;
    std::vector<ScanResultRow> results;  // server order
    json expected;
  };
  // Worked through for the first case: the nightly rows finish at 70, 80 and 90, so the ids run 6,
  // 5, 3 and the addresses add up to 100 + 200 + 300 = 600. Rows 1 and 4 have neither name and
  // share "(unnamed)" with 1 + 2 = 3. Weekly has one row and is left out.
  const std::vector<Case> cases = {
      {"nightly x3, weekly x1, unnamed x2: two groups, the bigger first",
       {row(1, "", "", 50, 1), row(2, "weekly", "w", 60, 10), row(3, "nightly", "n", 70, 100), row(4, "", "", 40, 2),
        row(5, "nightly", "n", 80, 200), row(6, "nightly", "n", 90, 300)},
       json::array({group("nightly", 90, 70, 600, {6, 5, 3}), group("(unnamed)", 50, 40, 3, {1, 4})})},
      {"a result without scan name joins the scan named like the result",
       {row(1, "X", "run a", 10), row(2, "", "X", 20), row(3, "", "Y", 30)},
       json::array({group("X", 20, 10, 0, {2, 1})})},
      {"keys are exact text: no trimming, no case folding",
       {row(1, "Scan", "", 10), row(2, "scan", "", 20), row(3, "Scan ", "", 30), row(4, "", "Scan", 40)},
       json::array({group("Scan", 40, 10, 0, {4, 1})})},
      {"finish times 300, 100, 200: newest 300, oldest 100, ids newest first",
       {row(11, "s", "", 300, 5), row(12, "s", "", 100, 7), row(13, "s", "", 200, 9)},
       json::array({group("s", 300, 100, 21, {11, 13, 12})})},
      {"equal counts keep the order of first appearance",
       {row(1, "b", "", 10), row(2, "a", "", 20), row(3, "a", "", 30), row(4, "c", "", 5), row(5, "b", "", 40),
        row(6, "c", "", 6)},
       json::array({group("b", 40, 10, 0, {5, 1}), group("a", 30, 20, 0, {3, 2}), group("c", 6, 5, 0, {6, 4})})},
      {"equal finish times inside a group keep the server's order",
       {row(7, "s", "", 100), row(3, "s", "", 100), row(9, "s", "", 200), row(1, "s", "", 100)},
       json::array({group("s", 200, 100, 0, {9, 7, 3, 1})})},
      {"a member without finish time makes oldest 0",
       {row(1, "s", "", 0), row(2, "s", "", 100)},
       json::array({group("s", 100, 0, 0, {2, 1})})},
      {"single results form no group", {row(1, "a", "", 1), row(2, "b", "", 2), row(3, "", "", 3)}, json::array()},
      {"no results", {}, json::array()},
  };
  // A failed EXPECT lets the remaining cases run, and c.what tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(groups_json(c.results), c.expected) << c.what;
}

TEST(DuplicateGroups, GroupRowsMatchTheGroups) {
  // Scan b finishes at 20, 40 and 5, so its ids must come out as 4, 2, 5. That differs from the
  // input order 2, 4, 5, so rows left unsorted would show.
  std::vector<ScanResultRow> rows = {row(1, "a", "", 10, 1), row(2, "b", "", 20, 2), row(3, "a", "", 30, 3),
                                     row(4, "b", "", 40, 4), row(5, "b", "", 5, 5)};
  auto groups = tallywick::scans::duplicate_groups(rows);
  auto group_rows = tallywick::scans::duplicate_group_rows(rows);
  // Must stop the test on a mismatch, because the loop indexes group_rows by the size of groups.
  ASSERT_EQ(groups.size(), group_rows.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<long long> ids;
    for (const auto& r : group_rows[g]) ids.push_back(r.id);
    EXPECT_EQ(ids, groups[g].ids);
  }
}

TEST(DuplicateGroups, NewestFirstSortIsStable) {
  // Three rows share 100 and two share 300, each with other rows between them. Only a stable sort
  // is sure to give 2, 5 and then 1, 3, 6; row 4 has no finish time and goes last.
  std::vector<ScanResultRow> rows = {row(1, "", "", 100), row(2, "", "", 300), row(3, "", "", 100),
                                     row(4, "", "", 0),   row(5, "", "", 300), row(6, "", "", 100)};
  tallywick::scans::sort_newest_first(rows);
  std::vector<long long> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<long long>{2, 5, 1, 3, 6, 4}));
}

}  // namespace
