// The analyses fed row by row, a repository at a time, and the parts appended
// in order, against the same analyses over the whole list of rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "row_helpers.h"
#include "tallywick/analysis/churn.h"
#include "tallywick/analysis/cidr.h"
#include "tallywick/analysis/row_links.h"
#include "tallywick/analysis/stale.h"

namespace {

using namespace tallywick::analysis;
using tallywick::sc::IpRow;
using twtest::ip_row;

// A fixed reference time keeps ages independent of the clock, so both ways of scanning see equal
// day counts.
constexpr double kNow = 1'800'000'000.0;

// Several repositories, one of them listed twice (its rows come back later),
// hosts sharing names across repositories and case, addresses held by several
// repositories, equal scan times, rows without a time or an address.
std::vector<IpRow> estate() {
  std::vector<IpRow> rows;
  std::uint32_t x = 4242;
  // The comma steps the generator first and then returns the new state without its low eight bits,
  // which repeat in short cycles in this kind of generator.
  auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
  const long long repos[] = {3, 1, 7, 1, 9};
  for (long long repo : repos) {
    // Each run has 400 to 799 rows, so the five runs hold at least 2000 and the fixed offsets in
    // cuttings, up to 1750, stay inside the list.
    const int n = 400 + static_cast<int>(next() % 400);
    for (int i = 0; i < n; ++i) {
      std::string ip = next() % 50 == 0 ? "not an address"
                                         : "10." + std::to_string(next() % 3) + "." + std::to_string(next() % 40) +
                                               "." + std::to_string(next() % 30);
      // About one row in nine gets 0, meaning no timestamp. The others are 0 to 199 whole days and
      // one hour old, and the hour keeps them off the exact day boundary.
      const long long seen = next() % 9 == 0 ? 0 : kNow - static_cast<double>(next() % 200) * 86400.0 - 3600;
      std::string name = "host-" + std::to_string(next() % 300);
      // Turns host-12 into HOST-12 with a leading space, which the churn grouping must still take
      // for the same host.
      if (next() % 4 == 0) name = " HOST-" + name.substr(5);
      IpRow r = ip_row(ip, repo, seen);
      if (next() % 3 == 0) {
        r.netbios = name;
      } else if (next() % 7 != 0) {
        r.dns = name;
      }
      r.os = next() % 2 ? "Linux" : "";
      rows.push_back(r);
    }
  }
  return rows;
}

// Ways to cut the rows into consecutive runs: by repository as the pages do,
// at odd places, and with empty runs.
std::vector<std::vector<std::size_t>> cuttings(const std::vector<IpRow>& rows) {
  // Offsets start at 0 and end at rows.size(), and each neighbouring pair is one half-open run, so
  // the runs cover each row once. A repeated offset, such as 333, 333, gives an empty run.
  std::vector<std::size_t> by_repo{0};
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i].repository_id != rows[i - 1].repository_id) by_repo.push_back(i);
  by_repo.push_back(rows.size());
  return {by_repo,
          {0, rows.size()},
          {0, 0, 1, 2, 333, 333, 1001, rows.size() - 1, rows.size(), rows.size()},
          {0, 17, 900, 901, 1750, rows.size()}};
}

// Fills one scan per run and appends it to whole, which starts empty. make is called for each so
// that all carry the same settings, and the runs go in row order because ties and samples depend
// on which row came first.
template <class Scan, class Make>
Scan in_parts(const std::vector<IpRow>& rows, const std::vector<std::size_t>& cuts, Make make) {
  Scan whole = make();
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    Scan part = make();
    for (std::size_t i = cuts[k]; i < cuts[k + 1]; ++i) part.add(rows[i]);
    whole.append(std::move(part));
  }
  return whole;
}

TEST(ScanParts, StaleListsAreTheWholeListsWhereverTheRowsAreCut) {
  const auto rows = estate();
  // Ages reach 199 days, so 0 takes in all rows with a timestamp and 500 gives an empty stale
  // list.
  for (long long days : {0LL, 30LL, 60LL, 199LL, 500LL}) {
    const auto stale = stale_ips(rows, days, kNow);
    const auto untimed = no_timestamp_ips(rows);
    // Guards against comparing two empty lists, which would pass without testing anything.
    ASSERT_FALSE(untimed.empty());
    if (days == 60) {
      ASSERT_GT(stale.size(), 100u);
    }
    for (const auto& cuts : cuttings(rows)) {
      auto scan = in_parts<StaleScan>(rows, cuts, [&] { return StaleScan(days, kNow); });
      const auto got_stale = scan.take_stale();
      const auto got_untimed = scan.take_untimed();
      ASSERT_EQ(got_stale.size(), stale.size()) << days;
      for (std::size_t i = 0; i < stale.size(); ++i) ASSERT_EQ(to_json(got_stale[i]), to_json(stale[i])) << days << " " << i;
      ASSERT_EQ(got_untimed.size(), untimed.size());
      for (std::size_t i = 0; i < untimed.size(); ++i) ASSERT_EQ(to_json(got_untimed[i]), to_json(untimed[i])) << i;
    }
  }
}

TEST(ScanParts, ChurnGroupsAndLatestAddressesAreTheWholeOnes) {
  const auto rows = estate();
  for (long long min_ips : {1LL, 2LL, 3LL}) {
    const auto groups = churn_groups(rows, min_ips);
    const auto latest = latest_addresses(rows, groups);
    ASSERT_GT(groups.size(), 50u);
    for (const auto& cuts : cuttings(rows)) {
      // Without room reserved, and with room for more hosts than there are.
      const auto scan = in_parts<ChurnScan>(rows, cuts, [] { return ChurnScan(); });
      const auto roomy = in_parts<ChurnScan>(rows, cuts, [] { return ChurnScan(5000); });
      const auto roomy_groups = roomy.groups(min_ips);
      ASSERT_EQ(roomy_groups.size(), groups.size());
      for (std::size_t i = 0; i < groups.size(); ++i) ASSERT_EQ(to_json(roomy_groups[i]), to_json(groups[i]));
      const auto got = scan.groups(min_ips);
      ASSERT_EQ(got.size(), groups.size()) << min_ips;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(to_json(got[i]), to_json(groups[i])) << min_ips << " " << i;
        // The latest address the scan keeps is the one the rows give.
        ASSERT_EQ(got[i].latest_ip, latest[i]) << min_ips << " " << i;
        ASSERT_EQ(groups[i].latest_ip, latest[i]) << min_ips << " " << i;
      }
    }
  }
}

TEST(ScanParts, SubnetBucketsSamplesAndTheirRepositoriesAreTheWholeOnes) {
  const auto rows = estate();
  // The last two settings have a mask no longer than the prefix in within, so the split goes to
  // /18 and /26 instead of the mask asked for.
  const std::pair<int, std::optional<std::string>> settings[] = {
      {24, std::nullopt}, {8, std::nullopt}, {32, std::nullopt}, {16, "10.1.0.0/16"}, {20, "10.2.5.0/24"}};
  for (const auto& [mask, within] : settings) {
    // 100000 exceeds the number of rows, so nothing is cut, while 1 and 7 test the cut after the
    // parts are joined.
    for (long long limit : {1LL, 7LL, 100000LL}) {
      const auto buckets = cidr_breakdown(rows, mask, limit, within);
      const auto repos = sample_repositories(rows, buckets);
      ASSERT_FALSE(buckets.empty());
      for (const auto& cuts : cuttings(rows)) {
        const auto scan = in_parts<CidrScan>(rows, cuts, [&] { return CidrScan(mask, within); });
        const auto got = scan.buckets(limit);
        ASSERT_EQ(got.size(), buckets.size()) << mask;
        for (std::size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(to_json(got[i]), to_json(buckets[i])) << mask << " " << i;
          // The ids held in the scan's own buckets must match those that sample_repositories works
          // out from the full rows, sample by sample.
          ASSERT_EQ(got[i].sample_repository_ids, repos[i]) << mask << " " << i;
        }
      }
    }
  }
}

}  // namespace
