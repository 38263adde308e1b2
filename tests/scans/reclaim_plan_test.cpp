// The reclaim estimate: which deletions free licence slots, and how many.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "tallywick/scans/reclaim_plan.h"

namespace {

using tallywick::sc::ScanResultRow;
using tallywick::scans::plan_reclaim;
using tallywick::scans::ReclaimPlan;
using tallywick::scans::ResultAddresses;
using tallywick::scans::ScanDefinitions;

struct Stored {
  long long id;
  std::string scan_name;
  long long finish;
  std::vector<std::string> ips;  // {"!"} for a result that could not be read
  long long repo = 1;
  std::string name = "run";
  long long scan_id = 0;
};

struct Input {
  std::vector<ScanResultRow> rows;
  std::vector<ResultAddresses> held;
};

Input input(const std::vector<Stored>& stored) {
  Input in;
  for (const auto& s : stored) {
    ScanResultRow r;
    r.id = s.id;
    r.scan_name = s.scan_name;
    r.name = s.name;
    r.finish_time = s.finish;
    r.repo_id = s.repo;
    r.repo_name = "Repo " + std::to_string(s.repo);
    r.scanned_ips = static_cast<long long>(s.ips.size());
    r.scan_id = s.scan_id;
    in.rows.push_back(r);
    if (s.ips == std::vector<std::string>{"!"}) in.held.push_back({false, {}, "HTTP 500 from analysis: boom"});
    else in.held.push_back({true, s.ips, ""});
  }
  return in;
}

// Definitions read, none defined: every scan of these results was deleted,
// so a lone result may go.
const ScanDefinitions kAllScansGone{true, {}, ""};

ReclaimPlan plan(const std::vector<Stored>& stored) {
  Input in = input(stored);
  return plan_reclaim(in.rows, in.held, kAllScansGone);
}

// "name: ids -> slots" per candidate, in ranked order.
std::vector<std::string> summary(const ReclaimPlan& p) {
  std::vector<std::string> out;
  for (const auto& c : p.candidates) {
    std::string ids;
    for (long long id : c.ids) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    out.push_back(c.scan_name + ": " + ids + " -> " + std::to_string(c.slots));
  }
  return out;
}

TEST(ReclaimPlan, CandidatesFiguresRankingAndTheExactTotal) {
  ReclaimPlan p = plan({
      {1, "Nightly", 100, {"a", "b", "u"}},
      {2, "Weekly", 50, {"s1"}},
      {3, "Nightly", 300, {"b", "c"}},
      {4, "Sweep", 20, {"u", "x", "y", "x"}},  // x twice: one address
      {5, "Shared", 60, {"c"}},                // all held by the newest nightly run too
      {6, "Empty", 70, {}},
      {7, "Nightly", 200, {"a", "d"}},
      {8, "Weekly", 150, {"s1", "s2"}},
  });
  // Nightly keeps 3 and offers 7 then 1; "a" and "d" go with them, "b" stays
  // with run 3, "u" is held by the sweep too. Weekly's older run 2 holds
  // only what its newest run keeps: offered, freeing 0.
  EXPECT_EQ(summary(p), (std::vector<std::string>{"Nightly: 7,1 -> 2", "Sweep: 4 -> 2", "Weekly: 2 -> 0"}));
  const auto& nightly = p.candidates[0];
  EXPECT_TRUE(nightly.older_runs);
  EXPECT_EQ(nightly.kept_id, 3);
  EXPECT_EQ(nightly.held, 4);  // a, b, u, d
  EXPECT_EQ(nightly.scanned_ips, 5);
  EXPECT_EQ(nightly.newest, 200);
  EXPECT_EQ(nightly.oldest, 100);
  EXPECT_FALSE(p.candidates[1].older_runs);
  EXPECT_EQ(p.candidates[1].kept_id, 0);
  EXPECT_EQ(p.candidates[1].held, 3);
  // "u" is freed only when the older nightly runs and the sweep go together.
  EXPECT_EQ(p.total_slots, 2 + 2 + 0 + 1);
  EXPECT_EQ(p.results_examined, 8);
  EXPECT_EQ(p.singles_freeing_nothing, 2);  // the shared and the empty result
  EXPECT_FALSE(p.upper_bounds);
  EXPECT_TRUE(p.unreadable.empty());
}

TEST(ReclaimPlan, AddressesCountOncePerRepository) {
  ReclaimPlan p = plan({
      {1, "A", 10, {"10.0.0.1", "10.0.0.2"}, 1},
      {2, "B", 20, {"10.0.0.1"}, 2},  // the same text in another repository is another slot
      {3, "C", 30, {"10.0.0.2"}, 1},
  });
  EXPECT_EQ(summary(p), (std::vector<std::string>{"A: 1 -> 1", "B: 2 -> 1"}));
  EXPECT_EQ(p.total_slots, 2);
  EXPECT_EQ(p.singles_freeing_nothing, 1);
}

TEST(ReclaimPlan, UnreadableResultsAreNamedAndInNoCandidate) {
  ReclaimPlan p = plan({
      {1, "Nightly", 300, {"a"}},
      {2, "Nightly", 200, {"!"}},
      {3, "Nightly", 100, {"b"}},
      {4, "Lonely", 50, {"!"}, 1, "lonely run"},
      {5, "Pair", 40, {"p"}},
      {6, "Pair", 30, {"!"}},  // the only older run: no candidate left
  });
  EXPECT_EQ(summary(p), (std::vector<std::string>{"Nightly: 3 -> 1"}));
  EXPECT_EQ(p.candidates[0].unreadable_runs, 1);
  EXPECT_TRUE(p.upper_bounds);
  ASSERT_EQ(p.unreadable.size(), 3u);
  EXPECT_EQ(p.unreadable[0].id, 2);
  EXPECT_EQ(p.unreadable[1].id, 4);
  EXPECT_EQ(p.unreadable[1].scan_name, "Lonely");
  EXPECT_EQ(p.unreadable[1].name, "lonely run");
  EXPECT_EQ(p.unreadable[1].error, "HTTP 500 from analysis: boom");
  EXPECT_EQ(p.unreadable[2].id, 6);
  EXPECT_EQ(p.total_slots, 1);
  // Two scans have piled-up runs; the older run of one of them could not be read.
  EXPECT_EQ(p.duplicated_scans, 2);
  EXPECT_EQ(p.duplicated_scans_unread, 1);
}

TEST(ReclaimPlan, NoCandidateFromUnreadableResultsSaysSoInItsCounts) {
  // 4 of 5 results unreadable, two scans with piled-up runs: no candidate, yet
  // nothing here may read as "no piled-up runs".
  ReclaimPlan p = plan({
      {1, "A", 300, {"a"}},
      {2, "A", 200, {"!"}},
      {3, "B", 100, {"!"}},
      {4, "B", 90, {"!"}},
      {5, "C", 50, {"!"}},
  });
  EXPECT_TRUE(p.candidates.empty());
  EXPECT_TRUE(p.upper_bounds);
  EXPECT_EQ(p.unreadable.size(), 4u);
  EXPECT_EQ(p.duplicated_scans, 2);
  EXPECT_EQ(p.duplicated_scans_unread, 2);
}

TEST(ReclaimPlan, TiesKeepTheServersOrderAndUnnamedScansGroup) {
  ReclaimPlan p = plan({
      {1, "Zeta", 10, {"z"}},
      {2, "", 30, {"n1"}, 1, ""},
      {3, "Alpha", 10, {"q"}},
      {4, "", 20, {"n2"}, 1, ""},
      {5, "", 10, {"m"}, 1, "Zeta"},  // no scan name: its own name files it under Zeta
  });
  // Zeta: newest 1 (finish 10, first in the server's order among equals), older 5.
  EXPECT_EQ(summary(p), (std::vector<std::string>{"Zeta: 5 -> 1", "(unnamed): 4 -> 1", "Alpha: 3 -> 1"}));
  EXPECT_EQ(p.candidates[1].kept_id, 2);
}

TEST(ReclaimPlan, NothingStoredAndMismatchedInput) {
  ReclaimPlan p = plan({});
  EXPECT_TRUE(p.candidates.empty());
  EXPECT_EQ(p.total_slots, 0);
  EXPECT_EQ(p.results_examined, 0);
  Input in = input({{1, "A", 1, {"a"}}});
  in.held.clear();
  EXPECT_THROW(plan_reclaim(in.rows, in.held, kAllScansGone), std::invalid_argument);
}

ScanDefinitions defined(std::vector<std::pair<long long, std::string>> scans) {
  ScanDefinitions d{true, {}, ""};
  for (auto& [id, name] : scans) d.scans.push_back({id, name, "ical"});
  return d;
}

std::string cases(const ReclaimPlan& p) {
  std::string out;
  for (const auto& c : p.candidates)
    out += std::string(out.empty() ? "" : " ") + c.scan_name + "=" + tallywick::scans::case_name(c.scan_case);
  return out;
}

TEST(ReclaimPlan, ALiveScanKeepsItsNewestRunAloneOrAfterItsOlderRunsWent) {
  const std::vector<Stored> stored = {
      {1, "Nightly", 300, {"a", "n"}, 1, "run", 10},   // live scan 10: newest run
      {2, "Nightly", 200, {"a", "b"}, 1, "run", 10},
      {3, "Weekly", 100, {"w"}, 1, "run", 11},          // live scan 11, its only run
      {4, "Sweep", 50, {"s"}, 1, "run", 12},            // scan 12 was deleted
      {5, "Import", 40, {"i"}, 1, "Import", 0},         // no scan
      {6, "", 30, {"m"}, 1, "Monthly", 0},              // no scan id, but a defined scan has its name
      {7, "Gone", 20, {"g1"}, 1, "run", 13},            // a deleted scan's runs: newest kept as now
      {8, "Gone", 10, {"g2"}, 1, "run", 13},
  };
  Input in = input(stored);
  ReclaimPlan p = plan_reclaim(in.rows, in.held, defined({{10, "Nightly"}, {11, "Weekly"}, {14, "Monthly"}}));
  EXPECT_EQ(summary(p), (std::vector<std::string>{"Nightly: 2 -> 1", "Sweep: 4 -> 1", "Import: 5 -> 1", "Gone: 8 -> 1"}));
  EXPECT_EQ(cases(p), "Nightly=live Sweep=deleted Import=no_scan Gone=deleted");
  EXPECT_EQ(p.candidates[0].kept_ids, std::vector<long long>{1});
  EXPECT_EQ(p.candidates[0].scan_id, 10);
  EXPECT_EQ(p.candidates[1].scan_id, 12);
  EXPECT_EQ(p.live_lone_kept, 2);  // Weekly and the run filed under Monthly
  EXPECT_EQ(p.total_slots, 4);
  EXPECT_TRUE(p.unverified.empty());

  // The older nightly run deleted: the newest stays, and so does the total's honesty.
  Input after = input({stored[0], stored[2], stored[3], stored[4]});
  ReclaimPlan q = plan_reclaim(after.rows, after.held, defined({{10, "Nightly"}, {11, "Weekly"}}));
  EXPECT_EQ(summary(q), (std::vector<std::string>{"Sweep: 4 -> 1", "Import: 5 -> 1"}));
  EXPECT_EQ(q.live_lone_kept, 2);
  EXPECT_EQ(q.total_slots, 2);
  for (long long id : q.offered_ids) EXPECT_NE(id, 1);
}

TEST(ReclaimPlan, TwoLiveScansUnderOneNameEachKeepTheirNewestRun) {
  Input in = input({
      {1, "Nightly", 300, {"a"}, 1, "run", 10},
      {2, "Nightly", 250, {"b"}, 1, "run", 20},
      {3, "Nightly", 200, {"c"}, 1, "run", 10},
      {4, "Nightly", 150, {"d"}, 1, "run", 30},  // a deleted scan of the same name
      {5, "Pair", 20, {"p"}, 1, "run", 40},
      {6, "Pair", 10, {"q"}, 1, "run", 41},      // two live scans, one run each: nothing to offer
  });
  ReclaimPlan p = plan_reclaim(in.rows, in.held, defined({{10, "Nightly"}, {20, "Nightly"}, {40, "Pair"}, {41, "Pair"}}));
  EXPECT_EQ(summary(p), (std::vector<std::string>{"Nightly: 3,4 -> 2"}));
  EXPECT_EQ(p.candidates[0].kept_ids, (std::vector<long long>{1, 2}));
}

TEST(ReclaimPlan, UnreadDefinitionsSetLoneResultsApartAndOutOfEveryTotal) {
  Input in = input({
      {1, "Nightly", 300, {"a"}, 1, "run", 10},
      {2, "Nightly", 200, {"b", "x"}, 1, "run", 10},
      {3, "Sweep", 50, {"s", "t", "x"}, 1, "run", 12},
      {4, "Import", 40, {"i"}, 1, "Import", 0},
      {5, "Shared", 30, {"a"}, 1, "run", 13},
  });
  ReclaimPlan p = plan_reclaim(in.rows, in.held, ScanDefinitions{false, {}, "HTTP 403 from scan?fields=id,name,schedule"});
  EXPECT_FALSE(p.scans_read);
  EXPECT_EQ(p.scans_error, "HTTP 403 from scan?fields=id,name,schedule");
  EXPECT_EQ(summary(p), (std::vector<std::string>{"Nightly: 2 -> 1"}));
  EXPECT_EQ(cases(p), "Nightly=unknown");
  ASSERT_EQ(p.unverified.size(), 2u);
  EXPECT_EQ(p.unverified[0].ids, std::vector<long long>{3});
  EXPECT_EQ(p.unverified[0].slots, 2);  // not "x": the older nightly run holds it too
  EXPECT_EQ(p.unverified[1].ids, std::vector<long long>{4});
  EXPECT_EQ(p.total_slots, 1);
  EXPECT_EQ(p.offered_ids, std::vector<long long>{2});
  EXPECT_EQ(p.singles_freeing_nothing, 1);
}

// Each candidate's cumulative figure is the union of its prefix, and the
// freeable sets give the same figure for any ticked set of offered results.
TEST(ReclaimPlan, CumulativeFiguresAndFreeableSetsAgreeWithTheDefinition) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<Stored> stored;
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      const long long scan = 1 + static_cast<long long>(rng() % 5);
      Stored s{i + 1, "S" + std::to_string(scan), static_cast<long long>(rng() % 5), {}, 1 + static_cast<long long>(rng() % 2),
               "run", scan};
      if (rng() % 12 == 0) s.ips = {"!"};
      else
        for (int k = static_cast<int>(rng() % 5); k > 0; --k) s.ips.push_back("10.0.0." + std::to_string(rng() % 9));
      stored.push_back(s);
    }
    Input in = input(stored);
    ReclaimPlan p = plan_reclaim(in.rows, in.held, defined({{1, "S1"}, {2, "S2"}}));  // 3 to 5 were deleted
    std::map<std::pair<long long, std::string>, std::set<long long>> holders;
    for (std::size_t i = 0; i < stored.size(); ++i)
      if (in.held[i].read)
        for (const auto& ip : stored[i].ips) holders[{stored[i].repo, ip}].insert(stored[i].id);
    auto freed = [&](const std::set<long long>& d) {
      long long f = 0;
      for (const auto& [addr, who] : holders) {
        bool inside = true;
        for (long long id : who) inside = inside && d.count(id);
        f += inside;
      }
      return f;
    };
    std::set<long long> prefix;
    for (const auto& c : p.candidates) {
      prefix.insert(c.ids.begin(), c.ids.end());
      EXPECT_EQ(c.cumulative, freed(prefix)) << "round " << round;
      // A live scan's newest run is never offered.
      if (c.scan_case == tallywick::scans::ScanCase::live) {
        for (long long kept : c.kept_ids) {
          EXPECT_EQ(std::count(c.ids.begin(), c.ids.end(), kept), 0);
        }
      }
    }
    EXPECT_EQ(p.total_slots, freed(prefix));
    // Random ticked subsets of the offered results.
    for (int t = 0; t < 5; ++t) {
      std::vector<std::uint32_t> chosen;
      std::set<long long> ids;
      for (std::uint32_t k = 0; k < p.offered_ids.size(); ++k)
        if (rng() % 2) {
          chosen.push_back(k);
          ids.insert(p.offered_ids[k]);
        }
      EXPECT_EQ(tallywick::scans::freed_by(p, chosen), freed(ids)) << "round " << round;
    }
  }
}

// Rows of a real 5.8 listing carry no scan member: a defined scan of the
// same name still keeps its newest run; agent imports have no definition.
TEST(ReclaimPlan, RowsWithoutAScanMemberAreMatchedByName) {
  Input in = input({
      {120, "", 100, {"g1"}, 1, "Daily Agent Scan [Agent Scan Import]"},
      {121, "", 110, {"a", "b"}, 1, "Daily Internal Scan"},
      {122, "", 200, {"g2"}, 1, "Daily Agent Scan [Agent Scan Import]"},
      {123, "", 210, {"a"}, 1, "Daily Internal Scan"},
      {124, "", 300, {"g3"}, 1, "Daily Agent Scan [Agent Scan Import]"},
  });
  ReclaimPlan p = plan_reclaim(in.rows, in.held, defined({{31, "Daily Internal Scan"}}));
  EXPECT_EQ(summary(p), (std::vector<std::string>{"Daily Agent Scan [Agent Scan Import]: 122,120 -> 2",
                                                  "Daily Internal Scan: 121 -> 1"}));
  EXPECT_EQ(cases(p), "Daily Agent Scan [Agent Scan Import]=no_scan Daily Internal Scan=live");
  EXPECT_EQ(p.candidates[1].kept_ids, std::vector<long long>{123});
}

// Every figure against the definition, counted the slow way, over random estates.
TEST(ReclaimPlan, AgreesWithTheDefinitionOnRandomEstates) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<Stored> stored;
    const int n = 1 + static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) {
      Stored s{i + 1, std::string(1, static_cast<char>('A' + rng() % 4)), static_cast<long long>(rng() % 5), {}, 1 + static_cast<long long>(rng() % 2)};
      if (rng() % 10 == 0) {
        s.ips = {"!"};
      } else {
        // IPv4 texts and others (IPv6, names) are keyed differently inside: mix both.
        for (int k = static_cast<int>(rng() % 6); k > 0; --k) {
          const std::string n = std::to_string(rng() % 8);
          s.ips.push_back(rng() % 2 ? "10.0.0." + n : "fe80::" + n);
        }
      }
      stored.push_back(s);
    }
    Input in = input(stored);
    ReclaimPlan p = plan_reclaim(in.rows, in.held, kAllScansGone);
    // address -> holders, by repository and text
    std::map<std::pair<long long, std::string>, std::set<long long>> holders;
    for (std::size_t i = 0; i < stored.size(); ++i)
      if (in.held[i].read)
        for (const auto& ip : stored[i].ips) holders[{stored[i].repo, ip}].insert(stored[i].id);
    auto freed = [&](const std::set<long long>& d) {
      long long n = 0;
      for (const auto& [addr, who] : holders) {
        bool inside = true, touched = false;
        for (long long id : who) {
          inside = inside && d.count(id);
          touched = touched || d.count(id);
        }
        n += inside && touched;
      }
      return n;
    };
    std::set<long long> all;
    long long previous = -1;
    for (const auto& c : p.candidates) {
      std::set<long long> d(c.ids.begin(), c.ids.end());
      EXPECT_EQ(c.slots, freed(d)) << "round " << round << " " << c.scan_name;
      if (previous >= 0) {
        EXPECT_LE(c.slots, previous);
      }
      previous = c.slots;
      for (long long id : c.ids) EXPECT_TRUE(all.insert(id).second) << "a result in two candidates";
    }
    EXPECT_EQ(p.total_slots, freed(all)) << "round " << round;
  }
}

}  // namespace
