// Scan zone range checks and the links from analysis results back to their rows.
#include <gtest/gtest.h>

#include "row_helpers.h"
#include "tallywick/analysis/row_links.h"
#include "tallywick/analysis/zone_ranges.h"

using namespace tallywick;
using namespace tallywick::analysis;

namespace {

using tallywick::sc::ScanZone;

ScanZone zone(const std::string& name, std::vector<std::string> ranges) {
  ScanZone z;
  z.name = name;
  z.ranges = std::move(ranges);
  return z;
}

TEST(ZoneRanges, CountsAddressesAndFlagsWideAndOverlappingRanges) {
  auto checks = check_zone_ranges({
      zone("wide", {"10.0.0.0/8", "192.168.1.77/24"}),
      zone("branch", {"10.1.2.0/24", "192.168.2.1-192.168.2.10", "172.16.0.1"}),
      zone("lab", {"10.1.2.200 - 50", "fe80::/64", "lab-host", "10.9.0.0/15", "10.9.0.0/16,172.16.0.1-5",
                   "192.168.1.20-192.168.1.10", "10.0.0.0/33"}),
  });
  ASSERT_EQ(checks.size(), 3u);
  struct Want {
    std::size_t zone, range;
    bool known;
    std::uint64_t addresses;
    bool wide;
    std::vector<std::size_t> overlaps;
  } wants[] = {
      {0, 0, true, 16777216, true, {1, 2}},  // takes in branch's and lab's 10.x ranges
      {0, 1, true, 256, false, {}},           // host bits allowed: 192.168.1.0/24
      {1, 0, true, 256, false, {0}},
      {1, 1, true, 10, false, {}},
      {1, 2, true, 1, false, {2}},            // inside lab's 172.16.0.1-5
      {2, 0, false, 0, false, {}},            // "a-n" only with an end above the start
      {2, 1, false, 0, false, {}},
      {2, 2, false, 0, false, {}},
      {2, 3, true, 131072, true, {0}},
      {2, 4, true, 65536 + 5, true, {0, 1}},  // a list: its parts add up
      {2, 5, false, 0, false, {}},
      {2, 6, false, 0, false, {}},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(checks[w.zone][w.range].text);
    const RangeCheck& c = checks[w.zone][w.range];
    EXPECT_EQ(c.known, w.known);
    EXPECT_EQ(c.addresses, w.addresses);
    EXPECT_EQ(c.wide, w.wide);
    EXPECT_EQ(c.overlaps, w.overlaps);
  }
  // Ranges of one zone that overlap each other are that zone's own business.
  auto same = check_zone_ranges({zone("one", {"10.0.0.0/24", "10.0.0.5"})});
  EXPECT_TRUE(same[0][0].overlaps.empty());
  EXPECT_TRUE(same[0][1].overlaps.empty());
  EXPECT_EQ(check_zone_ranges({zone("all", {"0.0.0.0/0"})})[0][0].addresses, 4294967296ULL);
}

TEST(RowLinks, LatestAddressAndSampleRepositories) {
  using twtest::ip_row;
  std::vector<IpRow> rows = {ip_row("10.0.0.1", 1, 100, "pc01"), ip_row("10.0.0.2", 1, 300, " PC01"),
                             ip_row("10.0.0.3", 1, 200, "pc01"), ip_row("10.0.0.4", 2, 0, "", "nb"),
                             ip_row("10.0.0.5", 2, 0, "", "NB"), ip_row("10.0.0.1", 2, 5, "x"),
                             ip_row("10.0.1.1", 3),              ip_row("10.0.1.1", 4)};
  auto groups = churn_groups(rows, 2);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(latest_addresses(rows, groups), (std::vector<std::string>{"10.0.0.2", ""}));

  auto buckets = cidr_breakdown(rows, 24, 10);
  ASSERT_EQ(buckets.size(), 2u);
  auto repos = sample_repositories(rows, buckets);
  // Samples are the first five rows of a network: 10.0.0.1 of repository 1, not 2.
  EXPECT_EQ(buckets[0].sample_ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}));
  EXPECT_EQ(repos[0], (std::vector<long long>{1, 1, 1, 2, 2}));
  // One address held twice: each sample names its own repository.
  EXPECT_EQ(buckets[1].sample_ips, (std::vector<std::string>{"10.0.1.1", "10.0.1.1"}));
  EXPECT_EQ(repos[1], (std::vector<long long>{3, 4}));
}

}  // namespace
