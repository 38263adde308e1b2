// What each recent result brought, by the rule: the addresses it holds that
// no stored result finished before it holds, per repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "tallywick/scans/arrivals.h"

using namespace tallywick::scans;
using tallywick::sc::ResultAddresses;
using tallywick::sc::ScanResultRow;

namespace {

ScanResultRow row(long long id, long long finish, long long repo = 1, std::string scan = "") {
  ScanResultRow r;
  r.id = id;
  r.name = "result " + std::to_string(id);
  r.scan_name = std::move(scan);
  r.finish_time = finish;
  r.repo_id = repo;
  r.repo_name = "repo " + std::to_string(repo);
  return r;
}

ResultAddresses holds(std::vector<std::string> ips) { return {true, std::move(ips), ""}; }
ResultAddresses unread(std::string error) { return {false, {}, std::move(error)}; }

long long brought(const Arrivals& a, long long id) {
  for (const auto& r : a.recent)
    if (r.result_id == id) return r.new_addresses;
  ADD_FAILURE() << "result " << id << " is not among the recent ones";
  return -1;
}

}  // namespace

TEST(Arrivals, OnlyWhatNoEarlierResultHeldRankedLargestFirst) {
  const long long since = 1000;
  std::vector<ScanResultRow> results = {
      row(1, 100), row(2, 1500), row(3, 1200, 1, "Sweep"), row(4, 1200), row(5, 1800, 2), row(6, 0), row(7, 500),
  };
  std::vector<ResultAddresses> held = {
      holds({"10.0.0.1", "10.0.0.2"}),
      holds({"10.0.0.1", "10.0.0.3", "10.0.0.9", "10.0.0.9"}),  // .3 came with #3, .9 is new (once)
      holds({"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}),
      holds({"10.0.0.3", "10.0.0.6"}),  // the same second as #3: neither is before the other
      holds({"10.0.0.1", "10.0.0.2"}),  // another repository: its own addresses
      holds({"10.0.0.7"}),              // no finish time: before none, and not recent
      holds({"10.0.0.4"}),              // before the window, but still before #3
  };
  Arrivals a = recent_arrivals(results, held, since);
  ASSERT_EQ(a.recent.size(), 4u);
  EXPECT_EQ(a.recent[0].result_id, 3);
  EXPECT_EQ(a.recent[0].scan_name, "Sweep");
  EXPECT_EQ(a.recent[0].held, 4);
  EXPECT_EQ(brought(a, 3), 2);  // .3 and .5 (.2 with #1, .4 with #7)
  EXPECT_EQ(brought(a, 4), 2);  // .3 and .6
  EXPECT_EQ(brought(a, 5), 2);
  EXPECT_EQ(brought(a, 2), 1);
  EXPECT_EQ(a.recent[3].result_id, 2);
  EXPECT_EQ(a.recent[3].held, 3);
  EXPECT_EQ(a.recent[3].scan_name, "result 2");  // no scan: its own name
  EXPECT_FALSE(a.upper_bounds);
  EXPECT_TRUE(a.unread.empty());
  EXPECT_EQ(a.results_examined, 7);
}

TEST(Arrivals, AnUnreadEarlierResultMakesTheFiguresUpperBounds) {
  std::vector<ScanResultRow> results = {row(1, 100), row(2, 2000), row(3, 3000)};
  // Unread after every recent result: the figures stay exact.
  Arrivals late = recent_arrivals(results, {holds({"a"}), holds({"a", "b"}), unread("HTTP 500 from analysis: x")}, 1500);
  EXPECT_FALSE(late.upper_bounds);
  ASSERT_EQ(late.unread.size(), 1u);
  EXPECT_EQ(late.unread[0].result_id, 3);
  EXPECT_EQ(late.unread[0].error, "HTTP 500 from analysis: x");
  ASSERT_EQ(late.recent.size(), 1u);

  // Unread before a recent one: it may have held the same addresses.
  Arrivals early = recent_arrivals(results, {unread("broke"), holds({"a", "b"}), holds({"b", "c"})}, 1500);
  EXPECT_TRUE(early.upper_bounds);
  EXPECT_EQ(brought(early, 2), 2);
  EXPECT_EQ(brought(early, 3), 1);

  // The import end stands in for a missing finish time.
  ScanResultRow import = row(4, 0);
  import.import_finish = 2500;
  EXPECT_EQ(finished_at(import), 2500);
  Arrivals imported = recent_arrivals({row(1, 100), import}, {holds({"a"}), holds({"a", "z"})}, 1500);
  EXPECT_EQ(brought(imported, 4), 1);
}

// Against the rule taken literally (every result compared with the set of
// addresses held by those finished before its second), on random estates:
// same results, same order, same figures.
TEST(Arrivals, TheOnePassCountEqualsTheRuleTakenLiterally) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::vector<ScanResultRow> results;
    std::vector<ResultAddresses> held;
    const int n = 1 + static_cast<int>(rng() % 25);
    for (int i = 0; i < n; ++i) {
      results.push_back(row(i + 1, rng() % 6 == 0 ? 0 : 100 + static_cast<long long>(rng() % 12) * 100,
                            static_cast<long long>(rng() % 3), rng() % 2 ? "Nightly" : ""));
      if (rng() % 9 == 0) {
        held.push_back(unread("HTTP 500"));
        continue;
      }
      std::vector<std::string> ips;
      for (int k = static_cast<int>(rng() % 40); k > 0; --k)
        ips.push_back(rng() % 8 == 0 ? "fe80::" + std::to_string(rng() % 5) : "10.0.0." + std::to_string(rng() % 60));
      held.push_back(holds(ips));
    }
    const long long since = 100 + static_cast<long long>(rng() % 12) * 100;

    // The rule: by time, each second's results against what earlier seconds held.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < results.size(); ++i)
      if (held[i].read && finished_at(results[i]) > 0) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](auto a, auto b) { return finished_at(results[a]) < finished_at(results[b]); });
    std::set<std::string> earlier;
    std::vector<std::tuple<long long, long long, long long>> want;  // id, held, new
    for (std::size_t at = 0; at < order.size();) {
      std::size_t end = at;
      while (end < order.size() && finished_at(results[order[end]]) == finished_at(results[order[at]])) ++end;
      for (std::size_t k = at; k < end; ++k) {
        const auto& r = results[order[k]];
        if (finished_at(r) < since) continue;
        std::set<std::string> mine;
        for (const auto& ip : held[order[k]].ips) mine.insert(std::to_string(r.repo_id) + "/" + ip);
        long long fresh = 0;
        for (const auto& key : mine) fresh += earlier.count(key) ? 0 : 1;
        want.emplace_back(r.id, static_cast<long long>(mine.size()), fresh);
      }
      for (std::size_t k = at; k < end; ++k)
        for (const auto& ip : held[order[k]].ips) earlier.insert(std::to_string(results[order[k]].repo_id) + "/" + ip);
      at = end;
    }
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return std::get<2>(a) > std::get<2>(b); });

    Arrivals a = recent_arrivals(results, held, since);
    std::vector<std::tuple<long long, long long, long long>> got;
    for (const auto& r : a.recent) got.emplace_back(r.result_id, r.held, r.new_addresses);
    EXPECT_EQ(got, want);
  }
}

// A run is an exact arrival only when an earlier run of its own scan, into the
// same repository, is stored and read; everything else is "up to".
TEST(Arrivals, ARunWithoutAStoredEarlierRunOfItsScanIsOnlyAnUpperBound) {
  auto run = [](long long id, long long finish, long long scan, long long repo = 1) {
    ScanResultRow r = row(id, finish, repo, scan ? "Nightly " + std::to_string(scan) : "");
    r.scan_id = scan;
    return r;
  };
  std::vector<ScanResultRow> results = {
      run(1, 100, 7),        // the oldest stored run of scan 7
      run(2, 2000, 7),       // has #1 before it
      run(3, 2000, 8),       // scan 8's only run
      run(4, 2100, 0),       // an import: no scan
      run(5, 2200, 7, 2),    // scan 7 into another repository: no baseline there
      run(6, 2300, 9),       // scan 9's earlier run #7 could not be read
      run(7, 150, 9),
  };
  std::vector<ResultAddresses> held = {holds({"a"}),      holds({"a", "b"}), holds({"c", "d"}), holds({"e"}),
                                       holds({"f", "g"}), holds({"h"}),      unread("HTTP 500")};
  Arrivals a = recent_arrivals(results, held, 1000);
  std::map<long long, bool> exact;
  for (const auto& r : a.recent) exact[r.result_id] = r.exact;
  EXPECT_EQ(exact, (std::map<long long, bool>{{2, true}, {3, false}, {4, false}, {5, false}, {6, false}}));
  EXPECT_EQ(a.exact_sum, 1);               // b
  EXPECT_EQ(a.upper_sum, 2 + 1 + 2 + 1);   // c d, e, f g, h

  // Deleting scan 7's older run leaves its newest without a baseline: what it
  // holds becomes "up to", and the exact sum does not grow.
  Arrivals after = recent_arrivals({results[1], results[2]}, {held[1], held[2]}, 1000);
  for (const auto& r : after.recent) EXPECT_FALSE(r.exact) << r.result_id;
  EXPECT_EQ(after.exact_sum, 0);
  EXPECT_EQ(after.upper_sum, 4);
}
