// The breakdown of counted addresses into causes: each address in exactly one,
// the first that applies, decided as the pages of each cause decide it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../analysis/row_helpers.h"
#include "tallywick/scans/breakdown.h"
#include "tallywick/scans/reclaim_plan.h"

namespace {

using tallywick::sc::IpRow;
using tallywick::sc::ScanResultRow;
using tallywick::sc::ScanZone;
using tallywick::scans::Breakdown;
using tallywick::scans::Cause;
using tallywick::scans::ResultAddresses;
using twtest::ip_row;

constexpr double kNow = 1000.0 * 86400;
long long days_ago(long long d) { return static_cast<long long>(kNow) - d * 86400 - 3600; }

struct Stored {
  long long id;
  std::string scan_name;
  long long finish;
  std::vector<std::string> ips;  // {"!"}: could not be read
  long long repo = 1;
};

struct Estate {
  std::vector<IpRow> rows;
  std::vector<Stored> stored;
  std::vector<ScanZone> zones;
};

struct Outcome {
  Breakdown b;
  long long plan_total;
};

Outcome run(const Estate& e, long long days = 90) {
  std::vector<ScanResultRow> results;
  std::vector<ResultAddresses> held;
  for (const auto& s : e.stored) {
    ScanResultRow r;
    r.id = s.id;
    r.scan_name = s.scan_name;
    r.finish_time = s.finish;
    r.repo_id = s.repo;
    results.push_back(r);
    if (s.ips == std::vector<std::string>{"!"}) held.push_back({false, {}, "HTTP 500"});
    else held.push_back({true, s.ips, ""});
  }
  // No scan is defined any more: every lone result may go, as before scans were read.
  auto plan = tallywick::scans::plan_reclaim(results, held, tallywick::scans::ScanDefinitions{true, {}, ""});
  return {tallywick::scans::break_down({e.rows, days, kNow, results, held, plan, e.zones}), plan.total_slots};
}

ScanZone zone(long long id, std::string name, std::vector<std::string> ranges) {
  ScanZone z;
  z.id = id;
  z.name = std::move(name);
  z.ranges = std::move(ranges);
  return z;
}

// "repo/ip" of every address per cause key.
std::map<std::string, std::vector<std::string>> by_cause(const Breakdown& b) {
  std::map<std::string, std::vector<std::string>> out;
  for (std::size_t i = 0; i < b.listed.size(); ++i)
    out[tallywick::scans::cause_key(b.cause_of[i])].push_back(std::to_string(b.listed[i].repository_id) + "/" +
                                                              b.listed[i].ip);
  return out;
}

// Every cause holds something; the addresses that qualify for several go to the first.
Estate every_cause() {
  Estate e;
  e.rows = {
      ip_row("10.0.0.1", 1, days_ago(200)),             // only in an older run, and stale: reclaim
      ip_row("10.0.0.2", 1, days_ago(100), "old-box"),  // stale, kept by the newest run
      ip_row("10.0.0.3", 1, days_ago(10), "pc1"),       // pc1's older address
      ip_row("10.0.0.4", 1, days_ago(5), "pc1"),        // pc1's latest: current
      ip_row("192.168.5.5", 1, days_ago(3)),            // outside the office zone
      ip_row("10.0.0.6", 1, days_ago(2)),               // in no stored result
      ip_row("10.0.0.7", 1, days_ago(1)),               // current
      ip_row("10.0.0.7", 1, days_ago(1)),               // the same address again: counted once
      ip_row("10.0.0.1", 2, days_ago(1)),               // the same IP in another repository: in no result there
  };
  e.stored = {
      {12, "Nightly", 200, {"10.0.0.2", "10.0.0.3", "10.0.0.4", "192.168.5.5", "10.0.0.7"}},
      {11, "Nightly", 100, {"10.0.0.1", "10.0.0.3", "10.0.0.99"}},  // 10.0.0.99: no row holds it
  };
  e.zones = {zone(1, "Office", {"10.0.0.0/24"}), zone(2, "Lab", {"lab-hosts.example"})};
  return e;
}

TEST(Breakdown, EachAddressGoesToTheFirstCauseThatAppliesAndTheCausesAddUp) {
  auto [b, plan_total] = run(every_cause());
  using V = std::vector<std::string>;
  auto got = by_cause(b);
  EXPECT_EQ(got["reclaim"], (V{"1/10.0.0.1"}));
  EXPECT_EQ(got["stale"], (V{"1/10.0.0.2"}));
  EXPECT_EQ(got["churn"], (V{"1/10.0.0.3"}));
  EXPECT_EQ(got["outside_zones"], (V{"1/192.168.5.5"}));
  EXPECT_EQ(got["no_result"], (V{"1/10.0.0.6", "2/10.0.0.1"}));
  EXPECT_EQ(got["current"], (V{"1/10.0.0.4", "1/10.0.0.7"}));
  EXPECT_EQ(b.addresses, 8);
  long long sum = 0;
  for (long long n : b.counts) sum += n;
  EXPECT_EQ(sum, b.addresses);
  // The plan's total is what cause 1 holds plus what no row holds.
  EXPECT_EQ(b.count(Cause::reclaim) + b.freed_not_in_rows, plan_total);
  EXPECT_EQ(b.freed_not_in_rows, 1);
  ASSERT_EQ(b.unread_ranges.size(), 1u);
  EXPECT_EQ(b.unread_ranges[0].zone_name, "Lab");
  EXPECT_EQ(b.unread_ranges[0].range, "lab-hosts.example");
  EXPECT_TRUE(b.zones_applied);
}

TEST(Breakdown, TheDayCountMovesAddressesBetweenStaleAndTheLaterCauses) {
  // At 150 days 10.0.0.2 is no longer stale; it is held by the kept run and inside the zone.
  auto b = run(every_cause(), 150).b;
  EXPECT_EQ(b.count(Cause::stale), 0);
  EXPECT_EQ(b.count(Cause::current), 3);
  // At 1 day everything not freed is stale, before churn or zones are asked.
  b = run(every_cause(), 1).b;
  EXPECT_EQ(b.count(Cause::reclaim), 1);
  EXPECT_EQ(b.count(Cause::stale), 7);
  EXPECT_EQ(b.count(Cause::churn) + b.count(Cause::outside_zones) + b.count(Cause::no_result) +
                b.count(Cause::current),
            0);
}

TEST(Breakdown, ZonesThatDecideNothingPutNoAddressOutside) {
  struct Case {
    const char* what;
    std::vector<ScanZone> zones;
  } cases[] = {
      {"no zones", {}},
      {"only unreadable ranges", {zone(3, "Names", {"host.example", "fe80::/64"})}},
  };
  for (const auto& c : cases) {
    Estate e = every_cause();
    e.zones = c.zones;
    auto b = run(e).b;
    EXPECT_FALSE(b.zones_applied) << c.what;
    EXPECT_EQ(b.count(Cause::outside_zones), 0) << c.what;
    EXPECT_EQ(b.count(Cause::current), 3) << c.what;  // 192.168.5.5 falls to the rest
  }
}

TEST(Breakdown, AnUnreadableResultIsInNoCandidateAndHoldsNothingKnown) {
  Estate e = every_cause();
  e.stored.push_back({13, "Broken", 50, {"!"}});
  auto b = run(e).b;
  EXPECT_EQ(b.count(Cause::reclaim), 1);
  EXPECT_EQ(b.count(Cause::no_result), 2);
}

TEST(Breakdown, AnAddressThatIsNotIpv4IsNeverOutsideAZone) {
  Estate e;
  e.rows = {ip_row("fe80::1", 1, days_ago(1)), ip_row("10.9.9.9", 1, days_ago(1))};
  e.zones = {zone(1, "Office", {"10.0.0.0/24"})};
  auto b = run(e).b;
  EXPECT_EQ(b.not_ipv4, 1);
  EXPECT_EQ(b.count(Cause::outside_zones), 1);
  EXPECT_EQ(b.count(Cause::no_result), 1);
}

TEST(Breakdown, CauseKeysReadBack) {
  for (std::size_t i = 0; i < tallywick::scans::kCauseCount; ++i) {
    auto c = static_cast<Cause>(i);
    EXPECT_EQ(tallywick::scans::cause_from_key(tallywick::scans::cause_key(c)), c);
  }
  EXPECT_FALSE(tallywick::scans::cause_from_key("everything"));
}

}  // namespace
