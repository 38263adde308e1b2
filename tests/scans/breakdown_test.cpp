// The breakdown of counted addresses into causes: each address in exactly one,
// the first that applies, decided as the pages of each cause decide it.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../analysis/row_helpers.h"
#include "tallywick/analysis/churn.h"
#include "tallywick/analysis/row_links.h"
#include "tallywick/analysis/stale.h"
#include "tallywick/scans/breakdown.h"
#include "tallywick/scans/reclaim_plan.h"
#include "tallywick/text.h"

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
  tallywick::scans::BreakdownRows rows;  // the addresses the causes follow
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
  Outcome o{{}, plan.total_slots, tallywick::scans::BreakdownRows()};
  o.b = tallywick::scans::break_down({e.rows, days, kNow, results, held, plan, e.zones}, &o.rows);
  return o;
}

ScanZone zone(long long id, std::string name, std::vector<std::string> ranges) {
  ScanZone z;
  z.id = id;
  z.name = std::move(name);
  z.ranges = std::move(ranges);
  return z;
}

// "repo/ip" of every address per cause key.
std::map<std::string, std::vector<std::string>> by_cause(const Outcome& o) {
  std::map<std::string, std::vector<std::string>> out;
  for (std::size_t i = 0; i < o.b.cause_of.size(); ++i) {
    auto a = o.rows.address(i);
    out[tallywick::scans::cause_key(o.b.cause_of[i])].push_back(std::to_string(a.repository_id) + "/" + a.ip);
  }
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
  Outcome o = run(every_cause());
  const Breakdown& b = o.b;
  const long long plan_total = o.plan_total;
  using V = std::vector<std::string>;
  auto got = by_cause(o);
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

// The causes as the whole-list analyses decide them, over "repo/ip" texts:
// what the breakdown, fed in runs and kept compact, must give.
struct Expected {
  std::vector<std::pair<std::string, std::string>> listed;  // key, cause, in order of first appearance
  long long freed_not_in_rows = 0;
};

Expected expected(const std::vector<IpRow>& rows, long long days, const std::vector<ScanResultRow>& results,
                  const std::vector<ResultAddresses>& held, const tallywick::scans::ReclaimPlan& plan) {
  auto key = [](long long repo, const std::string& ip) { return std::to_string(repo) + "/" + ip; };
  std::set<long long> chosen;
  for (const auto& c : plan.candidates) chosen.insert(c.ids.begin(), c.ids.end());
  std::map<std::string, std::pair<int, int>> holders;  // all, chosen
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!held[i].read) continue;
    std::set<std::string> mine;
    for (const auto& ip : held[i].ips) mine.insert(key(results[i].repo_id, ip));
    for (const auto& k : mine) {
      ++holders[k].first;
      if (chosen.count(results[i].id)) ++holders[k].second;
    }
  }
  std::set<std::string> stale, churn;
  for (const auto& s : tallywick::analysis::stale_ips(rows, days, kNow)) stale.insert(key(s.repository_id, s.ip));
  auto groups = tallywick::analysis::churn_groups(rows, 2);
  auto latest = tallywick::analysis::latest_addresses(rows, groups);
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (const auto& ip : groups[g].ips)
      if (!latest[g].empty() && ip != latest[g]) churn.insert(key(groups[g].repository_id, ip));
  Expected out;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    const std::string k = key(r.repository_id, r.ip);
    if (!seen.insert(k).second) continue;
    auto h = holders.find(k);
    auto a = tallywick::text::parse_ipv4(r.ip);
    const char* cause = h != holders.end() && h->second.second > 0 && h->second.first == h->second.second ? "reclaim"
                        : stale.count(k)                                  ? "stale"
                        : churn.count(k)                                  ? "churn"
                        : a && (*a >> 7) != (0x0A000000u >> 7)            ? "outside_zones"  // not in 10.0.0.0/25
                        : h == holders.end()                              ? "no_result"
                                                                          : "current";
    out.listed.push_back({k, cause});
  }
  for (const auto& [k, h] : holders)
    if (h.second > 0 && h.first == h.second && !seen.count(k)) ++out.freed_not_in_rows;
  return out;
}

TEST(Breakdown, FedInRunsOfAnyLengthItEqualsTheWholeListAnalyses) {
  std::mt19937 rng(7);
  const long long repos[] = {1, 2, 3000000000LL};  // the last beyond what is kept as a number
  auto any_ip = [&] {
    switch (rng() % 10) {
      case 0: return "fe80::" + std::to_string(rng() % 6);
      case 1: return "010.0.0." + std::to_string(rng() % 3);  // not a strict dotted quad
      default: return "10.0.0." + std::to_string(rng() % 180);
    }
  };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<IpRow> rows;
    const int n = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      const long long seen = rng() % 8 == 0 ? 0 : days_ago(static_cast<long long>(rng() % 200));
      // Names as the churn page folds them: case and blanks, NetBIOS only
      // without a DNS name, and a blank DNS name that hides the NetBIOS one.
      std::string host = rng() % 3 == 0 ? "" : "host" + std::to_string(rng() % 12);
      if (!host.empty() && rng() % 4 == 0) host = " HOST" + host.substr(4) + " ";
      IpRow row = ip_row(any_ip(), repos[rng() % 3], seen);
      switch (rng() % 6) {
        case 0: row.netbios = host; break;
        case 1: row.dns = "  ", row.netbios = host; break;
        default: row.dns = host;
      }
      rows.push_back(row);
    }
    std::vector<ScanResultRow> results;
    std::vector<ResultAddresses> held;
    for (int i = 0; i < 6; ++i) {
      ScanResultRow r;
      r.id = 100 + i;
      r.scan_name = rng() % 2 ? "Nightly" : "Sweep " + std::to_string(i);
      r.finish_time = 1000 + static_cast<long long>(rng() % 5);
      r.repo_id = repos[rng() % 3];
      results.push_back(r);
      ResultAddresses h;
      h.read = rng() % 7 != 0;
      for (int k = static_cast<int>(rng() % 120); h.read && k > 0; --k) h.ips.push_back(any_ip());
      if (!h.read) h.error = "HTTP 500";
      held.push_back(h);
    }
    const long long days = 30 + static_cast<long long>(rng() % 120);
    auto plan = tallywick::scans::plan_reclaim(results, held, tallywick::scans::ScanDefinitions{true, {}, ""});
    const std::vector<ScanZone> zones = {zone(1, "Office", {"10.0.0.0/25"})};
    const Expected want = expected(rows, days, results, held, plan);

    // Runs of random length, each fed on its own and appended in order.
    tallywick::scans::BreakdownRows fed(days, kNow);
    for (std::size_t at = 0; at < rows.size();) {
      const std::size_t end = std::min(rows.size(), at + 1 + rng() % 60);
      tallywick::scans::BreakdownRows part(days, fed.reference(), end - at);
      for (; at < end; ++at) part.add(rows[at]);
      fed.append(std::move(part));
    }
    fed.settle();
    EXPECT_EQ(fed.rows(), static_cast<long long>(rows.size()));
    Breakdown b = tallywick::scans::break_down(fed, results, tallywick::sc::compact(held), plan, zones);
    std::vector<std::pair<std::string, std::string>> got;
    for (std::size_t i = 0; i < fed.size(); ++i) {
      auto a = fed.address(i);
      got.push_back({std::to_string(a.repository_id) + "/" + a.ip, tallywick::scans::cause_key(b.cause_of[i])});
    }
    EXPECT_EQ(got, want.listed);
    EXPECT_EQ(b.freed_not_in_rows, want.freed_not_in_rows);
    EXPECT_EQ(b.addresses, static_cast<long long>(want.listed.size()));

    // As the page counts: one index taken over from the compact sets, for the
    // plan and the causes, gives the same plan and the same causes.
    std::vector<tallywick::sc::HeldAddresses> taken = tallywick::sc::compact(held);
    auto index = tallywick::scans::HeldIndex::taking(results, taken);
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i].size(), 0u) << i;  // no address held twice
      EXPECT_EQ(taken[i].read, held[i].read) << i;
      EXPECT_EQ(taken[i].error, held[i].error) << i;
    }
    auto indexed_plan =
        tallywick::scans::plan_reclaim(results, taken, index, tallywick::scans::ScanDefinitions{true, {}, ""});
    EXPECT_EQ(indexed_plan.offered_ids, plan.offered_ids);
    EXPECT_EQ(indexed_plan.total_slots, plan.total_slots);
    ASSERT_EQ(indexed_plan.candidates.size(), plan.candidates.size());
    for (std::size_t k = 0; k < plan.candidates.size(); ++k)
      EXPECT_EQ(to_json(indexed_plan.candidates[k]), to_json(plan.candidates[k])) << k;
    Breakdown indexed = tallywick::scans::break_down(fed, results, index, indexed_plan, zones);
    EXPECT_EQ(indexed.cause_of, b.cause_of);
    EXPECT_EQ(indexed.counts, b.counts);
    EXPECT_EQ(indexed.freed_not_in_rows, b.freed_not_in_rows);
  }
}

TEST(Breakdown, CauseKeysReadBack) {
  for (std::size_t i = 0; i < tallywick::scans::kCauseCount; ++i) {
    auto c = static_cast<Cause>(i);
    EXPECT_EQ(tallywick::scans::cause_from_key(tallywick::scans::cause_key(c)), c);
  }
  EXPECT_FALSE(tallywick::scans::cause_from_key("everything"));
}

}  // namespace
