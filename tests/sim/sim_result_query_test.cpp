// The simulator's per-result address query (sourceType "individual") and the
// /_sim/freed helper, against the estate's own truth.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "sim_helpers.h"

using namespace simtest;

namespace {

// The scan id is taken as JSON and passed on unchanged, so callers can send it as a string, as a
// number or malformed.
json result_body(const json& scan_id, long start, long end) {
  return {{"type", "vuln"},
          {"sourceType", "individual"},
          {"scanID", scan_id},
          {"view", "all"},
          {"query", {{"tool", "sumip"}, {"type", "vuln"}, {"startOffset", start}, {"endOffset", end}, {"filters", json::array()}}}};
}

// A set drops repeated addresses, so comparing its size with an expected count also catches
// duplicate rows.
std::set<std::string> ips_of(const json& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(r["ip"].get<std::string>());
  return out;
}

// Takes a comma-separated list of result ids and returns how many addresses would go if they were
// all deleted together.
long freed(httplib::Client& c, const std::string& ids) {
  return json::parse(c.Get("/_sim/freed?ids=" + ids)->body)["freed"].get<long>();
}

}  // namespace

TEST(SimResultQuery, EachResultAnswersTheAddressesItsRunSaw) {
  twtest::SimServer sim({"--repos", "2", "--hosts", "400"});
  auto c = client(sim);
  // The state report supplies the expected values; the queries below are held against it.
  const json state = json::parse(c.Get("/_sim/state")->body);
  std::map<long, std::set<std::string>> union_by_repo;
  long empty_results = 0;
  for (const auto& s : state["scan_results"]) {
    const std::string id = std::to_string(s["id"].get<long>());
    // The window is far larger than the 400 hosts, so one reply holds all the rows.
    const json reply = analysis(c, result_body(id, 0, 100000))["response"];
    const std::set<std::string> ips = ips_of(reply["results"]);
    EXPECT_EQ(static_cast<long>(ips.size()), s["scanned_ips"].get<long>()) << id;
    EXPECT_EQ(reply["totalRecords"], std::to_string(s["scanned_ips"].get<long>()));
    for (const auto& r : reply["results"]) EXPECT_EQ(r["repository"]["id"], std::to_string(s["repository_id"].get<long>()));
    // Collects the addresses per repository, for the comparison with the cumulative query after
    // the loop.
    union_by_repo[s["repository_id"].get<long>()].insert(ips.begin(), ips.end());
    if (ips.empty()) ++empty_results;
    // What it alone holds, as the helper counts it.
    EXPECT_EQ(freed(c, id), s["only_source_ips"].get<long>()) << id;
  }
  EXPECT_EQ(empty_results, 1);  // the failed ad-hoc scan saw nothing
  // Together the results hold exactly what the repositories count.
  for (const auto& [repo, ips] : union_by_repo)
    EXPECT_EQ(ips, ips_of(analysis(c, sumip_body(std::to_string(repo), 0, 100000))["response"]["results"])) << repo;

  // Pages are windows over the same rows; scanID may be a number as well.
  json first = state["scan_results"][0];
  // Picks the result with the most addresses, because paging needs more than one window to be
  // tested. On a tie the earlier one stays.
  for (const auto& s : state["scan_results"])
    if (s["scanned_ips"].get<long>() > first["scanned_ips"].get<long>()) first = s;
  const long n = first["scanned_ips"];
  ASSERT_GT(n, 150);
  std::set<std::string> paged;
  // With 250 addresses the windows would start at 0, 100 and 200, and the last would hold min(100,
  // 50) = 50 rows.
  for (long start = 0; start < n; start += 100) {
    const json page = analysis(c, result_body(first["id"], start, start + 100))["response"]["results"];
    EXPECT_EQ(static_cast<long>(page.size()), std::min(100L, n - start));
    // The insert reports false for an address already seen, so overlapping pages fail here; the
    // total below catches gaps.
    for (const auto& r : page) EXPECT_TRUE(paged.insert(r["ip"]).second);
  }
  EXPECT_EQ(static_cast<long>(paged.size()), n);

  for (const auto& d : state["duplicated_scans"]) {
    std::string older;
    const auto ids = d["ids"].get<std::vector<long>>();
    // Joins all ids but the last, which stands for the run that is kept: 4, 7, 9 becomes "4,7".
    for (size_t i = 0; i + 1 < ids.size(); ++i) older += (older.empty() ? "" : ",") + std::to_string(ids[i]);
    EXPECT_EQ(freed(c, older), d["older_runs_only_ips"].get<long>()) << d["name"];
  }
}

TEST(SimResultQuery, UnknownDeletedMalformedAndFailingResults) {
  twtest::SimServer sim({"--repos", "1", "--hosts", "200", "--fail-result", "3"});
  auto c = client(sim);
  const json state = json::parse(c.Get("/_sim/state")->body);
  const long last = state["scan_results"].back()["id"];
  const std::string victim = std::to_string(state["scan_results"][0]["id"].get<long>());
  // Result 3 is set to fail with a 500, so it cannot serve as the one that is first read and then
  // deleted.
  ASSERT_NE(victim, "3");

  // Returns the raw reply, because the shared analysis helper would throw on the error statuses
  // wanted here.
  auto post = [&](const json& body) { return c.Post("/rest/analysis", auth(), body.dump(), "application/json"); };
  // The result answers before it is deleted, so the 404 further down is due to the deletion.
  ASSERT_EQ(post(result_body(victim, 0, 10))->status, 200);
  const long before_total = state["total_ips"];
  // Must be asked before the delete, since a deleted id no longer counts towards what would be
  // freed.
  const long alone = freed(c, victim);
  ASSERT_EQ(c.Delete("/rest/scanResult/" + victim, auth())->status, 200);
  // The total falls by the addresses this result alone held, not by all it scanned: with 50
  // scanned and 12 held by it alone, the total drops by 12.
  EXPECT_EQ(json::parse(c.Get("/_sim/state")->body)["total_ips"].get<long>(), before_total - alone);

  struct Case {
    json body;
    int status;
    std::string message;  // the envelope's error_msg, when checked
  };
  // A well-formed id that is gone or was never given out answers 404, while "x" and the number 0
  // are malformed and answer 400. The id after the last listed one serves as the unknown id.
  const Case cases[] = {
      {result_body(victim, 0, 10), 404, "Scan Result #" + victim + " not found"},
      {result_body(std::to_string(last + 1), 0, 10), 404, "Scan Result #" + std::to_string(last + 1) + " not found"},
      {result_body("x", 0, 10), 400, ""},
      {result_body(0, 0, 10), 400, ""},
      {result_body("3", 0, 10), 500, "Simulated failure of scan result 3"},
  };
  for (const auto& k : cases) {
    auto res = post(k.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << k.body.dump();
    const json reply = json::parse(res->body);
    // Error replies keep the envelope, with an empty string where the result object would be.
    EXPECT_EQ(reply["response"], "");
    if (!k.message.empty()) {
      EXPECT_EQ(reply["error_msg"], k.message);
    }
  }
  // This body and the next differ from an ordinary query for result 4 in one field each, so the
  // 400 can be put down to that field.
  json other_view = result_body("4", 0, 10);
  other_view["view"] = "new";
  EXPECT_EQ(post(other_view)->status, 400);
  json findings = result_body("4", 0, 10);
  findings["query"]["tool"] = "vulndetails";
  EXPECT_EQ(post(findings)->status, 400);
  // Deleted and unknown ids add nothing to what a deletion would free.
  const json f = json::parse(c.Get("/_sim/freed?ids=" + victim + ",x,4")->body);
  EXPECT_EQ(f["freed"].get<long>(), freed(c, "4"));
  // Ignored ids come back as strings in the order they were asked for, and the valid id 4 is not
  // among them.
  EXPECT_EQ(f["ignored"], json::array({victim, "x"}));
}
