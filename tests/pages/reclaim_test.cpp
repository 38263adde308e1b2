// Reclaim page (/reclaim), its CSV form, the bulk deletion's way back to it,
// and the dashboard's last known licence figures.
#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/real_replies.h"
#include "support/sc_standin.h"
#include "support/test_env.h"
#include "tallywick/sc/client.h"
#include "tallywick/sc/creds.h"

namespace {

using nlohmann::json;
using twtest::ScRequest;
using twtest::ScReply;
using twtest::repo_row;
using twtest::sc_ok;
using twtest::sc_status;

// ---------------------------------------------------------------- a stand-in server

// One stored result: what the listing says and what its address query answers.
struct Result {
  // Shown as text in the listing and matched as text against the scanID of an address query, so
  // two results in one estate need different ids.
  long long id;
  std::string scan_name;
  // Seconds since 1970. It orders the runs of a scan: the highest value is the newest run, and 200
  // appears in the CSV as 00:03:20.
  long long finish;
  // Also sets scannedIPs in the listing. The page compares an answer with that number, so a reply
  // holding more addresses than this list is refused as not being the result's own.
  std::vector<std::string> ips;
  int status = 200;        // status of its address query
  std::string body = "";   // the body for a status >= 400, or a raw 200 body when set
  std::string name = "run";
  // Three meanings: a negative value takes the id given to the scan's name, 0 states that the
  // result belongs to no scan, and any other value is used as it stands.
  long long scan_id = -1;  // -1: one id per scan name, from 100 on; 0: no scan
  std::string repo = "Main";
};

// Scan ids by name, as estate() hands them out.
std::map<std::string, long long> scan_ids(const std::vector<Result>& results) {
  // Ids follow first appearance, and a repeated name keeps the one it has because try_emplace
  // leaves an existing entry alone. Nightly, Nightly, Weekly, Sweep gives 100, 101 and 102.
  // Results without a scan name get no entry.
  std::map<std::string, long long> ids;
  for (const auto& r : results)
    if (!r.scan_name.empty()) ids.try_emplace(r.scan_name, 100 + static_cast<long long>(ids.size()));
  return ids;
}

json listing_row(const Result& r, long long scan_id) {
  return {{"id", std::to_string(r.id)},
          {"name", r.name},
          {"status", "Completed"},
          {"finishTime", std::to_string(r.finish)},
          {"scannedIPs", std::to_string(r.ips.size())},
          {"repository", {{"id", "1"}, {"name", r.repo}}},
          {"owner", {{"username", "secops"}}},
          {"scan", {{"id", std::to_string(scan_id)}, {"name", r.scan_name}}}};
}

// A server with one repository counting `counted` IPs, `licensed` licensed,
// the given stored results, and the scans still defined (by name; none by
// default: every scan was deleted, so lone results may go). `live` null makes
// GET scan fail with 403.
twtest::ScStandin::Answer estate(std::vector<Result> results, long long counted, json licensed = "100",
                                 json live = json::array()) {
  // Worked out once, before the results are copied into the returned function, so that the listing
  // and the scan definitions use the same ids.
  auto ids = scan_ids(results);
  return [=](const ScRequest& c) -> ScReply {
    if (c.path == "/rest/scan") {
      if (live.is_null()) return sc_status(403, R"({"error_code":146,"error_msg":"Access denied to scans"})");
      json usable = json::array();
      // A name in `live` must belong to one of the results, because at() throws for a name that
      // has no id.
      for (const auto& name : live) usable.push_back(twtest::scan_row(ids.at(name.get<std::string>()), name));
      return sc_ok({{"usable", usable}, {"manageable", usable}});
    }
    // The default licence is the text "100"; the type passed in is kept, so what reaches the audit
    // log is that text.
    if (c.path == "/rest/system") return sc_ok({{"version", "6.4.0"}, {"licensedIPs", licensed}});
    // The reported count and the counted one are the same number here, so these tests do not tell
    // the two apart.
    if (c.path == "/rest/repository") return sc_ok(json::array({repo_row(1, "Main", counted)}));
    if (c.is_count()) return sc_ok({{"totalRecords", std::to_string(counted)}});
    if (c.path == "/rest/scanResult" && c.method == "GET") {
      json usable = json::array();
      for (const auto& r : results)
        usable.push_back(listing_row(r, r.scan_id >= 0 ? r.scan_id : r.scan_name.empty() ? 0 : ids.at(r.scan_name)));
      return sc_ok({{"usable", usable}});
    }
    // Queries for one stored result carry the source type "individual". They are answered from
    // that result's own addresses, not from the repository's count.
    if (c.path == "/rest/analysis" && c.json_body.value("sourceType", "") == "individual") {
      for (const auto& r : results) {
        if (c.json_body.value("scanID", "") != std::to_string(r.id)) continue;
        // The failure is checked first because `body` then holds the error text. Below 400 the
        // same field, when set, replaces the generated reply with a raw one.
        if (r.status >= 400) return sc_status(r.status, r.body);
        if (!r.body.empty()) return {200, r.body};
        // One page of the address list, start included and end excluded, cut off at the end of the
        // list. The total is always that of the whole list, so a client can tell whether more
        // pages follow.
        long long start = c.start_offset(), end = c.end_offset();
        json rows = json::array();
        for (long long i = start; i < end && i < static_cast<long long>(r.ips.size()); ++i)
          rows.push_back({{"ip", r.ips[static_cast<std::size_t>(i)]}});
        return sc_ok({{"totalRecords", std::to_string(r.ips.size())}, {"results", rows}});
      }
      return sc_status(404, R"({"error_code":147,"error_msg":"Scan Result not found"})");
    }
    // Any id is accepted, including one that no result has, which is how a test can have an
    // unknown id deleted successfully.
    if (c.method == "DELETE") return sc_ok("");
    // A request nobody planned for is refused and not answered with an empty success. The status
    // record is one of these, which is why server_active_ips is null in the plans audited here.
    return sc_status(400, "unexpected request " + c.method + " " + c.target);
  };
}

// A record without the parts that differ from run to run: its time, and the
// id that ties a bulk deletion's two records together.
json without_ts(json rec) {
  // The value is checked before it is removed, so a record without a proper time still fails. The
  // argument is a copy; the caller's record keeps its fields.
  EXPECT_TRUE(rec["ts"].is_string());
  rec.erase("ts");
  if (rec.contains("deletion_id")) {
    EXPECT_FALSE(rec["deletion_id"].get<std::string>().empty());
    rec.erase("deletion_id");
  }
  return rec;
}

// A way back to Reclaim without the deletion's id, which names its audit record.
std::string without_deletion_id(std::string location) {
  // The searched text is 10 characters long, so a location longer than at + 10 has a non-empty id
  // after it. Everything from there on is cut, which relies on the id being the last parameter.
  const auto at = location.find("&deletion=");
  if (at == std::string::npos) return location;
  EXPECT_GT(location.size(), at + 10) << location;
  return location.substr(0, at);
}

// Keeps the order of the log. A record without an action reads as an empty name and is left out.
std::vector<json> records(const twtest::TempHome& home, const std::string& action) {
  std::vector<json> out;
  for (auto& r : twtest::audit_records(home))
    if (r.value("action", "") == action) out.push_back(r);
  return out;
}

// "scan: ids -> slots" per candidate, in the page's order.
std::vector<std::string> summary(const json& ctx) {
  // Gives one line such as "Sweep: 3 -> 2": result 3 of that scan frees two addresses if deleted.
  // Comparing the list as a whole checks ranking, grouping and figures together.
  std::vector<std::string> out;
  for (const auto& c : ctx["candidates"])
    out.push_back(c["scan_name"].get<std::string>() + ": " + c["ids_text"].get<std::string>() + " -> " +
                  std::to_string(c["slots"].get<long long>()));
  return out;
}

class ReclaimPage : public ::testing::Test {
 protected:
  // Returns what the page was rendered from and leaves its markup in last_body, so figures can be
  // checked in the context and wording in the text. Both belong to the latest call. A null comes
  // back when there was no answer at all.
  json view(const std::string& path = "/reclaim") {
    auto res = app.get(path);
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200);
    last_body = res->body;
    return app.last_context("reclaim.html");
  }
  // Reports a missing answer or an unexpected status as text in place of a location, so that the
  // comparison in the test shows what happened.
  std::string post(const httplib::Params& form) {
    auto res = app.post_form("/scan-results/bulk-delete", form);
    if (!res) return "<no answer>";
    if (res->status != 302) return "<status " + std::to_string(res->status) + ">";
    // The id differs from run to run. A test that needs to follow the full way back has to post
    // the form itself.
    return without_deletion_id(res->get_header_value("Location"));
  }

  // Comes before the application because members are built in this order and destroyed in reverse.
  twtest::TempHome home;
  twtest::AppHarness app;
  std::string last_body;
};

// ---------------------------------------------------------------- the plan against a stand-in

TEST_F(ReclaimPage, ShowsRankedCandidatesWithTheLicenseAndAudits) {
  // Nine results whose addresses overlap on purpose. Deleting 2 frees "c" alone: "a" stays in the
  // newer run and "u" is also in 3. Deleting 3 frees "x" and "y". Deleting 9 frees two, while 8
  // stays as the newest unnamed one. Weekly's older run frees nothing.
  twtest::ScStandin sc(estate(
      {
          {1, "Nightly", 300, {"a", "b"}},
          {2, "Nightly", 200, {"a", "c", "u"}},
          {3, "Sweep", 50, {"x", "y", "u"}},
          {4, "Shared", 60, {"b"}},               // shared with another scan: frees nothing
          {5, "Empty", 70, {}},                   // holds nothing
          {6, "Weekly", 90, {"s"}},
          {7, "Weekly", 80, {"s"}},               // older run of a scan, all its addresses kept: 0
          {8, "", 40, {"n1"}, 200, "", ""},       // unnamed scans group together
          {9, "", 30, {"n2", "n3"}, 200, "", ""},
      },
      105));
  sc.use_as_server();
  json ctx = view();
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  EXPECT_EQ(summary(ctx), (std::vector<std::string>{"Sweep: 3 -> 2", "(unnamed): 9 -> 2", "Nightly: 2 -> 1",
                                                    "Weekly: 7 -> 0"}));
  // Index 2 is Nightly in the ranking above. Result 1 finished at 300 against 200, so it is the
  // run that stays.
  EXPECT_EQ(ctx["candidates"][2]["kept_id"], 1);
  EXPECT_EQ(ctx["candidates"][2]["older_runs"], true);
  EXPECT_EQ(ctx["candidates"][3]["frees_nothing"], true);
  // A candidate that frees nothing is folded below the others and offers no box to tick.
  EXPECT_EQ(ctx["frees_nothing_count"], 1);
  const auto folded = last_body.find("id=\"reclaim-frees-nothing\"");
  ASSERT_NE(folded, std::string::npos);
  EXPECT_NE(last_body.find("1 candidate(s) free nothing", folded), std::string::npos);
  // Result 7 is the folded candidate; no input on the page may carry its id.
  EXPECT_EQ(last_body.find("value=\"7\""), std::string::npos);
  EXPECT_GT(last_body.find("Weekly", folded), folded);
  // One more than the rows add up to, 2 + 2 + 1 + 0 = 5, because an address shared by two
  // candidates is freed when both go.
  EXPECT_EQ(ctx["total_slots"], 6);  // "u" goes only with the nightly run and the sweep together
  EXPECT_EQ(ctx["results_examined"], 9);
  // Results 4 and 5 are lone results with nothing to give, one shared and one empty, so they are
  // counted here and not listed as candidates.
  EXPECT_EQ(ctx["singles_freeing_nothing"], 2);
  EXPECT_EQ(ctx["upper_bounds"], false);
  EXPECT_EQ(ctx["counted"], 105);
  EXPECT_EQ(ctx["over_licence"], true);
  // 105 counted against 100 licensed. The plan's total of 6 is at least that 5, so it covers the
  // overage.
  EXPECT_EQ(ctx["over_by"], 5);
  EXPECT_EQ(ctx["plan_covers_overage"], true);
  EXPECT_NE(last_body.find("up to 2"), std::string::npos);
  EXPECT_NE(last_body.find("value=\"reclaim\""), std::string::npos);
  // The form carries the count from before the deletion, so the page reached afterwards can say by
  // how much it dropped.
  EXPECT_NE(last_body.find("name=\"before\" value=\"105\""), std::string::npos);
  EXPECT_NE(last_body.find("aria-current=\"page\">Reclaim"), std::string::npos);

  auto recs = records(home, "reclaim_plan");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(without_ts(recs[0]), json({{"action", "reclaim_plan"},
                                       {"actual_ips_seen", 105},
                                       {"candidates", 4},
                                       {"licensed_ips", "100"},
                                       {"results_examined", 9},
                                       {"slots_total", 6},
                                       {"unreadable", 0},
                                       {"licensed_ips_source", "system"},
                                       {"server_active_ips", nullptr},
                                       {"count_incomplete", false},
                                       {"count_failed_repos", json::array()}}));
  // One address query per stored result, each a single short page.
  long long individual = 0;
  // Requests without a JSON object as body are skipped first, since value() throws on anything but
  // an object.
  for (const auto& c : sc.requests()) individual += c.json_body.is_object() && c.json_body.value("sourceType", "") == "individual";
  EXPECT_EQ(individual, 9);
}

// Scans still defined, deleted scans and imports; a licence of 100 against 105 counted.
const std::vector<Result> kMixed = {
    {1, "Nightly", 300, {"a", "n"}},  // live: its newest run
    {2, "Nightly", 200, {"a", "b"}},
    {3, "Weekly", 100, {"w"}},        // live: its only run
    {4, "Sweep", 50, {"s"}},          // its scan was deleted
    {5, "Import", 40, {"i"}, 200, "", "Passive import", 0},  // no scan
    {6, "Gone", 20, {"g1"}},          // a deleted scan's two runs
    {7, "Gone", 10, {"g2"}},
};

// One example of each case. Nightly still exists, so just its older run may go; Weekly's single
// run is kept and counted apart; Sweep's scan is gone, so its lone result may go; Import never had
// a scan; Gone keeps its newer run although the scan no longer exists.
TEST_F(ReclaimPage, ALiveScansNewestRunIsNeverOfferedAndEachCandidateSaysItsCase) {
  twtest::ScStandin sc(estate(kMixed, 105, "100", {"Nightly", "Weekly"}));
  sc.use_as_server();
  json ctx = view();
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  EXPECT_EQ(summary(ctx), (std::vector<std::string>{"Nightly: 2 -> 1", "Sweep: 4 -> 1", "Import: 5 -> 1", "Gone: 7 -> 1"}));
  std::vector<std::string> cases, cumulative;
  for (const auto& c : ctx["candidates"]) {
    cases.push_back(c["case"]);
    // Written as freed so far over what would remain: after the first row 1/104, since 105 - 1 =
    // 104, and after the fourth 4/101.
    cumulative.push_back(std::to_string(c["cumulative"].get<long long>()) + "/" +
                         std::to_string(c["remaining"].get<long long>()));
  }
  EXPECT_EQ(cases, (std::vector<std::string>{"live", "deleted", "no_scan", "deleted"}));
  EXPECT_EQ(cumulative, (std::vector<std::string>{"1/104", "2/103", "3/102", "4/101"}));
  EXPECT_EQ(ctx["candidates"][0]["kept_ids"], json({1}));
  // Weekly's result 3. It is left out of the plan for being the newest run of a live scan, even
  // though it alone holds "w".
  EXPECT_EQ(ctx["live_lone_kept"], 1);
  EXPECT_EQ(ctx["total_slots"], 4);
  EXPECT_EQ(ctx["scans_read"], true);
  // Even all of them leave the server over: tick enough ticks all and says how far short.
  EXPECT_EQ(ctx["enough_offered"], true);
  // All four together leave 101 against a licence of 100, so the button covers the whole list and
  // the shortfall is 1.
  EXPECT_EQ(ctx["enough_count"], 4);
  EXPECT_EQ(ctx["enough_reaches"], false);
  EXPECT_EQ(ctx["enough_short_by"], 1);
  for (const char* text : {"of a scan that still exists (scan #", "the only stored result of a scan that no longer exists",
                           "a lone result without a scan", "older run(s) of a scan that no longer exists",
                           "id=\"tick-enough\"", "With those above", "1 short of the licence"})
    EXPECT_NE(last_body.find(text), std::string::npos) << text;
  for (const char* kept : {"name=\"ids\" value=\"1\"", "name=\"ids\" value=\"3\"", "name=\"ids\" value=\"6\""})
    EXPECT_EQ(last_body.find(kept), std::string::npos) << kept;
  EXPECT_NE(last_body.find("data-offered=\"2 4 5 7\""), std::string::npos);
  // The definitions are asked for once in the whole plan, and with just the fields listed here. A
  // second request or a wider field list fails the comparison.
  std::vector<std::string> targets;
  for (const auto& r : sc.requests())
    if (r.path == "/rest/scan") targets.push_back(r.target);
  EXPECT_EQ(targets, std::vector<std::string>{"/rest/scan?fields=id,name,schedule"});
}

TEST_F(ReclaimPage, TheStandInsFixtureServesTheDefinitionsAndWhatEachResultHolds) {
  // The fixture alone, no route of the test's own: a live scan's older run and
  // a deleted scan's lone result, each freeing the one address nothing else holds.
  const std::vector<Result> results = {
      {1, "Nightly", 300, {"10.0.0.1", "10.0.0.2"}}, {2, "Nightly", 200, {"10.0.0.1", "10.0.0.3"}}, {3, "Gone", 100, {"10.0.0.4"}}};
  // Nightly becomes 100 and Gone 101. The definitions below name Nightly alone, and that is what
  // makes Gone a deleted scan.
  const auto ids = scan_ids(results);
  twtest::ScFixture fixture;
  // The repository holds the same four addresses as the results do, so the fixture's count and its
  // per-result answers describe one consistent server.
  fixture.repository(1, "Main", {twtest::sumip_row("10.0.0.1"), twtest::sumip_row("10.0.0.2"),
                                 twtest::sumip_row("10.0.0.3"), twtest::sumip_row("10.0.0.4")});
  json listing = json::array();
  for (const auto& r : results) {
    listing.push_back(listing_row(r, ids.at(r.scan_name)));
    fixture.with_result_addresses(r.id, r.ips);
  }
  fixture.with_scan_results(listing).with_scans(json::array({twtest::scan_row(ids.at("Nightly"), "Nightly")}));
  twtest::ScStandin sc(fixture);
  sc.use_as_server();
  json ctx = view();
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  std::vector<std::string> found = summary(ctx);
  // Both candidates free one address. Sorting takes their order relative to each other out of the
  // test.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"Gone: 3 -> 1", "Nightly: 2 -> 1"}));
  EXPECT_EQ(ctx["scans_read"], true);
  EXPECT_EQ(ctx["unreadable_count"], 0);
}

// Without the definitions a lone result might be the newest run of a live scan, so 3, 4 and 5 are
// set apart. An older run can go in either case, because a newer one stays: 2 frees "b" and 7
// frees "g2", which makes the total 2.
TEST_F(ReclaimPage, UnreadableDefinitionsSetLoneResultsApartUnderAWarning) {
  // The null stands for definitions that answer 403. An empty list would say something else: that
  // every scan was deleted.
  twtest::ScStandin sc(estate(kMixed, 105, "100", nullptr));
  sc.use_as_server();
  json ctx = view();
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  // Older runs still go (the newest stays); no lone result is offered or counted.
  EXPECT_EQ(summary(ctx), (std::vector<std::string>{"Nightly: 2 -> 1", "Gone: 7 -> 1"}));
  EXPECT_EQ(ctx["candidates"][0]["case"], "unknown");
  EXPECT_EQ(ctx["total_slots"], 2);
  EXPECT_EQ(ctx["scans_read"], false);
  std::vector<std::string> apart;
  for (const auto& u : ctx["unverified"]) apart.push_back(u["ids_text"]);
  EXPECT_EQ(apart, (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_NE(last_body.find("The scan definitions could not be read"), std::string::npos);
  EXPECT_NE(last_body.find("403 Forbidden"), std::string::npos);  // why, in the client's words
  EXPECT_NE(last_body.find("id=\"reclaim-unverified\""), std::string::npos);
  for (const char* apart_box : {"name=\"ids\" value=\"3\"", "name=\"ids\" value=\"4\"", "name=\"ids\" value=\"5\""})
    EXPECT_EQ(last_body.find(apart_box), std::string::npos) << apart_box;
  EXPECT_EQ(records(home, "reclaim_plan").at(0)["slots_total"], 2);
}

TEST_F(ReclaimPage, EachRowGivesWhatItFreesWithThoseAboveAndTickEnoughIsTheShortestPrefix) {
  // Freed in order: A gives 3, B gives 2, C gives "c1" and, with B gone, "x" as well, D gives 1,
  // hence 3, 5, 7, 8. In the page's data-sets an entry is a number of addresses followed by the
  // positions of their candidates, so [1,1,2] is "x", held by B and C.
  const std::vector<Result> lone = {
      {1, "A", 10, {"a1", "a2", "a3"}},
      {2, "B", 10, {"b1", "b2", "x"}},
      {3, "C", 10, {"c1", "x"}},  // "x" goes only with B
      {4, "D", 10, {"d"}},
  };
  // One licence size with what the page should say for it: the running figure and the verdict per
  // row, then how many rows the button ticks, whether that suffices, and by how much it falls
  // short.
  struct Case {
    std::string licensed;
    std::vector<long long> cumulative;
    std::vector<bool> under;
    long long count;
    bool reaches;
    long long short_by;
  };
  // With 100 licensed, two rows are enough: 105 - 5 = 100, and being exactly at the licence counts
  // as under. With 90, all four leave 97, which is 7 too many.
  for (const Case& k : {Case{"100", {3, 5, 7, 8}, {false, true, true, true}, 2, true, 0},
                        Case{"90", {3, 5, 7, 8}, {false, false, false, false}, 4, false, 7}}) {
    SCOPED_TRACE(k.licensed);
    twtest::ScStandin sc(estate(lone, 105, k.licensed));
    sc.use_as_server();
    json ctx = view();
    ASSERT_EQ(ctx["candidates"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(ctx["candidates"][i]["cumulative"], k.cumulative[i]) << i;
      EXPECT_EQ(ctx["candidates"][i]["under_licence"], k.under[i]) << i;
      EXPECT_EQ(ctx["candidates"][i]["remaining_exact"], true);
    }
    EXPECT_EQ(ctx["enough_count"], k.count);
    EXPECT_EQ(ctx["enough_reaches"], k.reaches);
    EXPECT_EQ(ctx["enough_short_by"], k.short_by);
    // The ticked-set figure comes from these sets: B and C share "x".
    EXPECT_NE(last_body.find("data-sets=\"[[3,0],[2,1],[1,1,2],[1,2],[1,3]]\""), std::string::npos) << last_body;
    EXPECT_EQ(last_body.find("inner-scroll"), std::string::npos);
  }

  // One result unreadable: figures are bounds, no prefix is promised to get under.
  std::vector<Result> with_unreadable = lone;
  // The contents of result 5 are unknown, and it may hold addresses the others seem to free. The
  // second row would again reach 100, but since that is now a lower bound on what remains, it is
  // not called under the licence.
  with_unreadable.push_back({5, "E", 10, {"e"}, 500, "locked"});
  twtest::ScStandin sc(estate(with_unreadable, 105, "100"));
  sc.use_as_server();
  json ctx = view();
  EXPECT_EQ(ctx["enough_offered"], false);
  EXPECT_EQ(ctx["candidates"][1]["remaining_exact"], false);
  EXPECT_EQ(ctx["candidates"][1]["under_licence"], false);
  EXPECT_NE(last_body.find("No shortest selection to get under the licence can be named"), std::string::npos);
  EXPECT_NE(last_body.find("at least 100"), std::string::npos);
}

TEST_F(ReclaimPage, DeletionsRecordWhatWentAndAStartedRecordPrecedesTheFirstDelete) {
  std::vector<Result> results = {
      {1, "A", 10, {"a"}}, {2, "B", 20, {"b"}, 200, "", "run", -1, "Branch"}, {3, "C", 30, {"c"}}};
  std::mutex m;
  std::vector<std::string> last_action_at_delete;
  long long counted = 105;
  // Builds a fresh estate for each request from the current count, so counts asked after a
  // deletion see the lower number.
  twtest::ScStandin sc([&](const ScRequest& c) -> ScReply {
    std::lock_guard<std::mutex> lk(m);
    if (c.method == "DELETE") {
      // Reads the audit log at the moment a DELETE arrives. This is what proves the order: the
      // started record must already be on disk when the first result goes, or an interruption
      // halfway would leave no trace of what was asked.
      auto log = twtest::audit_records(home);
      last_action_at_delete.push_back(log.empty() ? "" : log.back().value("action", ""));
      // Result 2 fails before the count is lowered, so of the three deletions two take effect and
      // the count ends at 105 - 2 = 103.
      if (c.path == "/rest/scanResult/2") return sc_status(500, "scanner busy");
      --counted;
    }
    return estate(results, counted)(c);
  });
  sc.use_as_server();
  // Id 9 is in no listing. It is still sent and the server accepts it, so it counts as deleted,
  // while its scan and repository are recorded as null.
  EXPECT_EQ(post({{"confirm", "DELETE"}, {"ids", "1"}, {"ids", "2"}, {"ids", "9"}, {"return_to", "reclaim"},
                  {"before", "105"}, {"promised", "2"}}),
            "/reclaim?bulk_ok=2&bulk_fail=1&before=105");
  // All three requests saw the started record as the last entry, so nothing was logged between the
  // deletions either.
  EXPECT_EQ(last_action_at_delete, std::vector<std::string>(3, "scan_result_bulk_delete_started"));
  auto started = records(home, "scan_result_bulk_delete_started");
  ASSERT_EQ(started.size(), 1u);
  const json named = {{{"id", 1}, {"scan_name", "A"}, {"repository", "Main"}},
                      {{"id", 2}, {"scan_name", "B"}, {"repository", "Branch"}},
                      {{"id", 9}, {"scan_name", nullptr}, {"repository", nullptr}}};
  // The record names everything that was asked for, before any outcome is known. The names have to
  // be looked up by then, because a deleted result can no longer be found in the listing.
  EXPECT_EQ(without_ts(started[0]), json({{"action", "scan_result_bulk_delete_started"},
                                          {"requested", 3},
                                          {"result_ids", {1, 2, 9}},
                                          {"results", named},
                                          {"started_from", "reclaim"},
                                          {"counted_before", 105},
                                          {"slots_promised", 2}}));
  auto done = records(home, "scan_result_bulk_delete");
  ASSERT_EQ(done.size(), 1u);
  // The finished record keeps the full list of results and marks the failed one separately, so
  // what really went is the list without id 2.
  EXPECT_EQ(done[0]["failed_ids"], json({2}));
  EXPECT_EQ(done[0]["results"], named);
  EXPECT_EQ(done[0]["counted_after"], 103);
  EXPECT_EQ(done[0]["slots_promised"], 2);

  // The single deletion names its result too.
  auto res = app.post_form("/scan-results/delete/3", {{"confirm", "DELETE"}});
  ASSERT_TRUE(res);
  auto single = records(home, "scan_result_delete");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(without_ts(single[0]), json({{"action", "scan_result_delete"},
                                         {"result", "ok"},
                                         {"result_id", 3},
                                         {"result_ids", {3}},
                                         {"results", {{{"id", 3}, {"scan_name", "C"}, {"repository", "Main"}}}}}));

  // The audit page shows them readably.
  auto page = app.get("/audit");
  ASSERT_TRUE(page);
  for (const char* text : {"#1 A · Main", "#2 B · Branch", "#9", "1 2 9", ">started<"})
    EXPECT_NE(page->body.find(text), std::string::npos) << text;
}

// Three ways to be unreadable: a server error, a result not found, and a reply with status 200
// whose content has the wrong shape. Each is listed with its reason, and the plan goes on with the
// results that could be read.
TEST_F(ReclaimPage, ResultsThatCannotBeReadAreNamedAndMakeTheFiguresUpperBounds) {
  twtest::ScStandin sc(estate(
      {
          {1, "Nightly", 300, {"a"}},
          {2, "Nightly", 200, {"b"}, 500, "scanner database locked"},
          {3, "Nightly", 100, {"c"}},
          {4, "Gone", 90, {"g"}, 404, R"({"error_code":147,"error_msg":"Scan Result #4 not found"})"},
          {5, "Odd", 80, {"o"}, 200, R"({"response":["not","an","object"]})"},
          {6, "Fine", 70, {"f"}},
      },
      10));
  sc.use_as_server();
  json ctx = view();
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  EXPECT_EQ(summary(ctx), (std::vector<std::string>{"Nightly: 3 -> 1", "Fine: 6 -> 1"}));
  // Nightly's middle run could not be read. It is left out of the offered ids, but the row says
  // that one run is unknown.
  EXPECT_EQ(ctx["candidates"][0]["unreadable_runs"], 1);
  EXPECT_EQ(ctx["upper_bounds"], true);
  ASSERT_EQ(ctx["unreadable"].size(), 3u);
  EXPECT_EQ(ctx["unreadable"][0]["id"], 2);
  EXPECT_EQ(ctx["unreadable"][0]["error"], "HTTP 500 from analysis: scanner database locked");
  EXPECT_EQ(ctx["unreadable"][1]["id"], 4);
  EXPECT_EQ(ctx["unreadable"][1]["error"],
            R"(HTTP 404 from analysis: {"error_code":147,"error_msg":"Scan Result #4 not found"})");
  EXPECT_EQ(ctx["unreadable"][2]["id"], 5);
  EXPECT_EQ(ctx["unreadable"][2]["scan_name"], "Odd");
  // The wording for a malformed reply is left open; it just has to say something.
  EXPECT_FALSE(ctx["unreadable"][2]["error"].get<std::string>().empty());
  EXPECT_NE(last_body.find("upper bound"), std::string::npos);
  EXPECT_NE(last_body.find("scanner database locked"), std::string::npos);
  // No box offers an unreadable result.
  for (const char* id : {"value=\"2\"", "value=\"4\"", "value=\"5\""})
    EXPECT_EQ(last_body.find(id), std::string::npos) << id;
  EXPECT_EQ(records(home, "reclaim_plan").at(0)["unreadable"], 3);
}

// A server that ignores the result a per-result query names and answers with
// its cumulative data (a 6.x server given the id only at the top): no figure
// may come of it.
TEST_F(ReclaimPage, AnswersThatCannotBeTheResultsOwnAreNamedAndCountedNowhere) {
  std::vector<Result> results = {
      {1, "Nightly", 300, {"10.0.0.1"}},
      {2, "Nightly", 200, {"10.0.0.2"}},
      {3, "Gone", 100, {"10.0.0.3"}},
  };
  // A copy of the ordinary server goes into the wrapper, which replaces the per-result answers and
  // passes every other request on.
  auto server = estate(results, 3);
  // Three addresses come back for each result, while the listing says each run scanned one. That
  // contradiction is how the page can tell the answer is not the result's own.
  twtest::ScStandin sc([server](const ScRequest& c) -> ScReply {
    if (c.path == "/rest/analysis" && c.json_body.value("sourceType", "") == "individual")
      return sc_ok({{"totalRecords", "3"},
                    {"results", json::array({{{"ip", "10.0.0.1"}}, {{"ip", "10.0.0.2"}}, {{"ip", "10.0.0.3"}}})}});
    return server(c);
  });
  sc.use_as_server();
  json ctx = view();
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  // Had these answers been used, each result would seem to hold the same three addresses, and
  // older runs would be offered as freeing nothing.
  EXPECT_TRUE(ctx["candidates"].empty()) << ctx["candidates"];
  EXPECT_EQ(ctx["total_slots"], 0);
  EXPECT_EQ(ctx["upper_bounds"], true);
  ASSERT_EQ(ctx["unreadable"].size(), 3u);
  for (const auto& u : ctx["unreadable"])
    EXPECT_EQ(u["error"],
              "the server answered this per-result query with more addresses than the run scanned: 3 of 1");
  for (const char* id : {"value=\"1\"", "value=\"2\"", "value=\"3\""})
    EXPECT_EQ(last_body.find(id), std::string::npos) << id;
  // Every per-result query named its result inside `query` as well as at the top.
  long long asked = 0;
  // Looks at the requests and not the page: the id must be in both places, as servers differ in
  // which of the two they read.
  for (const auto& c : sc.requests()) {
    if (!c.json_body.is_object() || c.json_body.value("sourceType", "") != "individual") continue;
    ++asked;
    EXPECT_EQ(c.json_body["query"]["scanID"], c.json_body["scanID"]);
    EXPECT_EQ(c.json_body["query"]["view"], "all");
  }
  EXPECT_EQ(asked, 3);
}

// A result in a repository the user's group cannot see: the server's own
// sentence and the hint name the cause; the result is offered for nothing.
TEST_F(ReclaimPage, AResultTheGroupCannotSeeIsNamedWithTheServersWordsAndTheHint) {
  // Result 3 is refused with a recorded error body and status 403. The other three stay usable,
  // but their figures become upper bounds, since 3 may hold some of the same addresses.
  twtest::ScStandin sc(estate(
      {
          {1, "Nightly", 300, {"a"}},
          {2, "Nightly", 200, {"b"}},
          {3, "Gone", 100, {"g"}, 403, twtest::real_reply("current/error_146_scan_result_6.2.json")},
          {4, "Fine", 70, {"f"}},
      },
      10));
  sc.use_as_server();
  json ctx = view();
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  EXPECT_EQ(summary(ctx), (std::vector<std::string>{"Nightly: 2 -> 1", "Fine: 4 -> 1"}));
  EXPECT_EQ(ctx["upper_bounds"], true);
  EXPECT_EQ(ctx["figures_exact"], false);
  ASSERT_EQ(ctx["unreadable"].size(), 1u);
  EXPECT_EQ(ctx["unreadable"][0]["id"], 3);
  // rfind with position 0 matches at the very start or not at all, so this checks that the message
  // begins with the status.
  EXPECT_EQ(ctx["unreadable"][0]["error"].get<std::string>().rfind("403 Forbidden", 0), 0u);
  const std::string more = ctx["unreadable"][0]["error_more_html"];
  EXPECT_NE(more.find("Group #15 does not have access to the Repository that contains the scan result."),
            std::string::npos) << more;
  EXPECT_NE(more.find("(error 146)"), std::string::npos) << more;
  EXPECT_NE(more.find("share the repository with your group"), std::string::npos) << more;
  EXPECT_EQ(more.find("Repositories - View"), std::string::npos) << more;  // not the generic permission advice
  EXPECT_NE(last_body.find("Group #15 does not have access"), std::string::npos);
  EXPECT_NE(last_body.find("up to"), std::string::npos);
  EXPECT_EQ(last_body.find("value=\"3\""), std::string::npos);
}

// The scan name holds a comma and quotes, which forces quoting with doubled quotes in the CSV. The
// name starting with "=" gets a leading apostrophe there, so that a spreadsheet takes it as text,
// while the page shows it unchanged.
TEST_F(ReclaimPage, CsvHoldsTheSamePlanAndOtherFormatsGetThePage) {
  twtest::ScStandin sc(estate({{1, "Nightly, \"main\"", 300, {"a"}},
                            {2, "Nightly, \"main\"", 200, {"b"}},
                            {3, "Nightly, \"main\"", 100, {"c"}},
                            {4, "=cmd", 50, {"x"}}},
                           3));
  sc.use_as_server();
  auto res = app.get("/reclaim?format=csv");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(res->get_header_value("Content-Disposition").find("tallywick-reclaim-"), std::string::npos);
  // Compares the whole file, line ends included. In the first row, results 2 and 3 finished at 200
  // and 100, which gives 00:03:20 as newest and 00:01:40 as oldest; the kept result 1 stays out of
  // both. The running figure goes from 2 to 2 + 1 = 3.
  EXPECT_EQ(res->body,
            "scan_name,result_ids,runs,slots_freed,cumulative_slots_freed,kind,kept_result_id,repositories,"
            "addresses_held,scanned_ips,newest_finish,oldest_finish,upper_bound\r\n"
            "\"Nightly, \"\"main\"\"\",2 3,2,2,2,older runs of a deleted scan,1,Main,2,2,1970-01-01 00:03:20,"
            "1970-01-01 00:01:40,no\r\n"
            "'=cmd,4,1,1,3,lone result of a deleted scan,,Main,1,1,1970-01-01 00:00:50,1970-01-01 00:00:50,"
            "no\r\n");
  EXPECT_EQ(records(home, "reclaim_plan").size(), 1u);

  // The format is matched exactly: another case, another name or an empty value gives the page and
  // not an error.
  for (const char* path : {"/reclaim?format=xml", "/reclaim?format=CSV", "/reclaim?format="}) {
    // Drops the contexts of earlier requests, so the one read below must come from this request.
    app.clear_renders();
    auto page = app.get(path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << path;
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(summary(app.last_context("reclaim.html")),
              (std::vector<std::string>{"Nightly, \"main\": 2 3 -> 2", "=cmd: 4 -> 1"}))
        << path;
  }
}

// Covers two failures. Without settings there is nothing to ask, so the visitor is sent to the
// settings page. With a server whose result listing fails, the page itself is shown with the
// error.
TEST_F(ReclaimPage, ServerFailureAndMissingSettings) {
  auto res = app.get("/reclaim");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/settings");

  twtest::ScStandin sc([](const ScRequest& c) -> ScReply {
    if (c.path == "/rest/scanResult") return sc_status(502, "gateway down");
    return estate({}, 7)(c);
  });
  sc.use_as_server();
  // Asks for CSV on purpose: when the plan fails, the answer is the page with its error and not a
  // file without rows.
  json ctx = view("/reclaim?format=csv");
  EXPECT_EQ(ctx["error"], "HTTP 502 from scanResult?fields=id,name,description,status,startTime,finishTime,"
                          "scannedIPs,importStart,importFinish,repository,owner,scan: gateway down");
  EXPECT_TRUE(ctx["candidates"].empty());
  // A plan that could not be made leaves no record, so the dashboard cannot pick up figures from
  // it.
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

TEST_F(ReclaimPage, BulkDeletionComesBackWithTheCountBefore) {
  long long counted = 50;
  std::mutex m;
  twtest::ScStandin sc([&](const ScRequest& c) -> ScReply {
    std::lock_guard<std::mutex> lk(m);
    // Each accepted deletion lowers the count by 4, so the two that follow take it from 50 to 46
    // and then to 42.
    if (c.method == "DELETE") counted -= 4;
    return estate({{1, "Sweep", 10, {"a"}}}, counted)(c);
  });
  sc.use_as_server();
  // The refusal rules are those of the scan results page; only the way back differs.
  EXPECT_EQ(post({{"confirm", "delete"}, {"ids", "1"}, {"return_to", "reclaim"}}), "/reclaim");
  EXPECT_EQ(post({{"ids", "1"}, {"return_to", "elsewhere"}}), "/scan-results");
  EXPECT_TRUE(twtest::audit_records(home).empty());

  // "x" is no id: it is not sent and counts as neither success nor failure, though the record
  // below keeps it.
  EXPECT_EQ(post({{"confirm", "DELETE"}, {"ids", "1"}, {"ids", "x"}, {"return_to", "reclaim"}, {"before", "50"}}),
            "/reclaim?bulk_ok=1&bulk_fail=0&before=50");
  // Confirmed but with nothing ticked: the outcome is 0 and 0, and a count that is not a number is
  // dropped from the way back.
  EXPECT_EQ(post({{"confirm", "DELETE"}, {"return_to", "reclaim"}, {"before", "lots"}}), "/reclaim?bulk_ok=0&bulk_fail=0");
  EXPECT_EQ(post({{"confirm", "DELETE"}, {"ids", "1"}, {"return_to", "elsewhere"}}), "/scan-results?bulk_ok=1&bulk_fail=0");
  auto deletes = records(home, "scan_result_bulk_delete");
  // The post without ids writes a finished record too, which makes three; the one from the scan
  // results page is therefore at index 2.
  ASSERT_EQ(deletes.size(), 3u);
  // From Reclaim: what went, and the counted IPs before and after it.
  EXPECT_EQ(without_ts(deletes[0]), json({{"action", "scan_result_bulk_delete"},
                                          {"requested", 1},
                                          {"deleted_ok", 1},
                                          {"deleted_fail", 0},
                                          {"result_ids", {1}},
                                          {"failed_ids", json::array()},
                                          {"results", {{{"id", 1}, {"scan_name", "Sweep"}, {"repository", "Main"}}}},
                                          {"unreadable_ids", {"x"}},  // recorded, never sent
                                          {"started_from", "reclaim"},
                                          {"counted_before", 50},
                                          {"slots_promised", nullptr},
                                          {"counted_after", 46},
                                          {"counted_after_incomplete", false}}));
  // The key is absent here, whereas a deletion from the reclaim page has it even when other
  // optional fields, such as slots_promised, are null.
  EXPECT_EQ(deletes[2].count("counted_after"), 0u);  // from the scan results page: no counts
  EXPECT_EQ(deletes[2]["result_ids"], json({1}));
  EXPECT_EQ(records(home, "scan_result_bulk_delete_started").size(), 2u);  // none for the empty post

  json ctx = view("/reclaim?bulk_ok=1&bulk_fail=0&before=50");
  EXPECT_EQ(ctx["outcome"]["before"], 50);
  // The count is taken anew when the page is opened. By now both deletions have happened, so it is
  // 42 and the drop from 50 is 8.
  EXPECT_EQ(ctx["outcome"]["after"], 42);
  EXPECT_EQ(ctx["outcome"]["dropped"], 8);
  EXPECT_NE(last_body.find("data-figure=\"dropped\">8<"), std::string::npos);
  // A negative number in the address cannot be an outcome, so the page shows none at all and not a
  // partial one.
  EXPECT_TRUE(view("/reclaim?bulk_ok=1&bulk_fail=-1&before=50")["outcome"].is_null());
  EXPECT_EQ(view("/reclaim?bulk_ok=1&bulk_fail=0")["outcome"]["has_before"], false);
}

// The server gone right after a deletion: the page still says what was
// deleted, from the audit record, and that the count after it could not be read.
TEST_F(ReclaimPage, ADeletionsOutcomeOutlivesTheServer) {
  // Outlives the block below, whose end stops the server, so the way back can be followed with
  // nobody answering.
  std::string back;
  {
    twtest::ScStandin sc(estate({{1, "Sweep", 10, {"a"}}, {2, "Import", 10, {"b"}}}, 50));
    sc.use_as_server();
    // Posted directly and not through post(), which would cut off the deletion id this test
    // depends on.
    auto res = app.post_form("/scan-results/bulk-delete", {{"confirm", "DELETE"},
                                                           {"ids", "1"},
                                                           {"ids", "2"},
                                                           {"return_to", "reclaim"},
                                                           {"before", "50"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302);
    back = res->get_header_value("Location");
  }  // the server stops here
  ASSERT_NE(back.find("&deletion="), std::string::npos) << back;
  json ctx = view(back);
  ASSERT_TRUE(ctx["error"].is_string());
  // The plan fails with a connection error, yet the outcome beside it is filled, because the names
  // come from the local audit record found by the deletion id.
  EXPECT_EQ(ctx["error"].get<std::string>().rfind("ConnectionRefused", 0), 0u) << ctx["error"];
  const json& outcome = ctx["outcome"];
  EXPECT_EQ(outcome["ok"], 2);
  EXPECT_EQ(outcome["before"], 50);
  // Says that the count afterwards is unknown, so the page must not present the earlier 50 as the
  // present figure.
  EXPECT_EQ(outcome["after_unread"], true);
  EXPECT_EQ(outcome["deleted"], json({{{"id", 1}, {"scan_name", "Sweep"}, {"repository", "Main"}},
                                      {{"id", 2}, {"scan_name", "Import"}, {"repository", "Main"}}}));
  EXPECT_NE(last_body.find("2 scan result(s) deleted"), std::string::npos);
  EXPECT_NE(last_body.find("id=\"count-after-unread\""), std::string::npos);
  EXPECT_NE(last_body.find("Sweep"), std::string::npos);
  // An id that names no record shows the counts alone.
  EXPECT_EQ(view("/reclaim?bulk_ok=1&bulk_fail=0&deletion=nothing")["outcome"]["has_deleted"], false);
}

// ---------------------------------------------------------------- the dashboard

TEST_F(ReclaimPage, DashboardShowsTheLastKnownFiguresWithoutAskingTheServer) {
  twtest::ScStandin sc(estate({}, 0));
  sc.use_as_server();
  auto res = app.get("/");
  ASSERT_TRUE(res);
  json ctx = app.last_context("index.html");
  EXPECT_EQ(ctx["has_last_figures"], false);
  EXPECT_NE(res->body.find("Open the licence page"), std::string::npos);

  const auto log = home.data_dir() / "audit.jsonl";
  // Three lines: a licence view with figures, a line that is not JSON, and a newer record of
  // another kind. The broken line has to be skipped, and the newer one must not displace the
  // licence figures although it holds a total of 5.
  twtest::write_file(log,
                     "{\"action\": \"license_view\", \"actual_ips_seen\": 1200, \"licensed_ips\": \"1000\", "
                     "\"ts\": \"2026-01-31T09:30:00+00:00\"}\n"
                     "not json at all\n"
                     "{\"action\": \"list_repos\", \"count\": 3, \"total_ips_actual\": 5, \"total_ips_sc\": 5, "
                     "\"ts\": \"2026-01-31T09:31:00+00:00\"}\n");
  res = app.get("/");
  ctx = app.last_context("index.html");
  ASSERT_EQ(ctx["has_last_figures"], true);
  EXPECT_EQ(ctx["last_figures"]["counted"], 1200);
  EXPECT_EQ(ctx["last_figures"]["licensed_number"], 1000);
  // 1200 counted against 1000 licensed. The licensed number is logged as text and has to be
  // converted for this.
  EXPECT_EQ(ctx["last_figures"]["over_by"], 200);
  EXPECT_EQ(ctx["last_figures"]["epoch"], 1769851800);
  EXPECT_EQ(ctx["last_figures"]["from_licence_page"], true);
  EXPECT_NE(res->body.find("href=\"/license\""), std::string::npos);
  // Over the licence: the breakdown and Reclaim first, then the analysis pages.
  const auto way = res->body.find("class=\"way-there\"");
  ASSERT_NE(way, std::string::npos);
  EXPECT_LT(res->body.find("href=\"/breakdown\"", way), res->body.find("href=\"/reclaim\"", way));
  EXPECT_LT(res->body.find("href=\"/reclaim\"", way), res->body.find("href=\"/stale\"", way));

  // A later reclaim plan counted the same way wins.
  std::string text = twtest::read_file(log);
  // Newer and with a count of its own, so it replaces the licence view as a whole. Its licensed
  // number is null, and the 1000 of the older record must not be carried over.
  twtest::write_file(log, text +
                              "{\"action\": \"reclaim_plan\", \"actual_ips_seen\": 990, \"candidates\": 2, "
                              "\"licensed_ips\": null, \"results_examined\": 9, \"slots_total\": 3, "
                              "\"ts\": \"2026-02-01T10:00:00+00:00\", \"unreadable\": 0}\n");
  app.get("/");
  ctx = app.last_context("index.html");
  EXPECT_EQ(ctx["last_figures"]["counted"], 990);
  EXPECT_EQ(ctx["last_figures"]["has_licensed_number"], false);
  EXPECT_EQ(ctx["last_figures"]["from_licence_page"], false);
  // The server was set up but received nothing, so both dashboard views were answered from the log
  // alone.
  EXPECT_TRUE(sc.requests().empty());
}

// ---------------------------------------------------------------- against a whole estate

// What the server counts now, read from its fixture.
long long counted_by_server(const twtest::ScStandin& sc) { return twtest::counted_ips(sc.fixture()); }

// The yardstick for the page's figures: worked out from the fixture as it is at the time of the
// call, so after a deletion it describes the smaller estate.
long long freed(const twtest::ScStandin& sc, const std::vector<long long>& ids) {
  return twtest::freed_by(sc.fixture(), ids);
}

// The stored runs of each scan (an import by its own name) that has more than
// one, oldest first, as the server holds them now.
std::map<std::string, std::vector<long long>> duplicated_scans(const twtest::ScFixture& f) {
  // Groups by repository and name, so runs in different repositories are not taken for duplicates
  // of each other. A result without a scan name goes by its own name.
  std::map<std::pair<long long, std::string>, std::vector<std::pair<long long, long long>>> runs;
  for (const auto& r : f.scan_results) {
    const std::string scan = r["scan"].value("name", "");
    runs[{twtest::result_repo(r), scan.empty() ? r.value("name", "") : scan}].push_back(
        {std::stoll(r["finishTime"].get<std::string>()), std::stoll(r["id"].get<std::string>())});
  }
  std::map<std::string, std::vector<long long>> out;
  for (auto& [key, list] : runs) {
    if (list.size() < 2) continue;
    // Pairs compare by finish time first and by id when the times are equal, which puts the newest
    // run last.
    std::stable_sort(list.begin(), list.end());
    for (const auto& run : list) out[key.second].push_back(run.second);
  }
  return out;
}

// Whether a stored result names a scan the server no longer lists.
bool scan_deleted(const twtest::ScFixture& f, const json& result) {
  // An id of "0" means there never was a scan, and such a result is not reported as one whose scan
  // was deleted.
  const std::string id = result["scan"].value("id", "0");
  if (id == "0") return false;
  for (const auto& s : f.scans)
    if (s.value("id", "") == id) return false;
  return true;
}

// Compares the page with an independent calculation, row by row and as a total, then deletes
// everything offered and compares again with what the server counts.
TEST(ReclaimSimulator, FiguresMatchTheServerAndDeletingEveryCandidateFreesExactlyTheTotal) {
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 3, .hosts = 400}));
  twtest::AppHarness app;
  sc.use_as_server();

  ASSERT_TRUE(app.get("/reclaim"));
  json ctx = app.last_context("reclaim.html");
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  ASSERT_FALSE(ctx["candidates"].empty());
  // Taken before the deletion, so it keeps the results that are about to go.
  const twtest::ScFixture estate = sc.fixture();
  EXPECT_EQ(ctx["results_examined"], estate.scan_results.size());
  EXPECT_EQ(ctx["counted"], twtest::counted_ips(estate));
  // What each duplicated scan's older runs alone hold.
  const auto duplicated_runs = duplicated_scans(estate);
  std::map<std::string, long long> older_only;
  // Leaves out the last id, the newest run. For runs 4, 7 and 9 it asks what 4 and 7 would free
  // together.
  for (const auto& [name, ids] : duplicated_runs)
    older_only[name] = twtest::freed_by(estate, std::vector<long long>(ids.begin(), ids.end() - 1));
  std::vector<long long> every;
  long long duplicated = 0;
  for (const auto& c : ctx["candidates"]) {
    std::vector<long long> ids = c["ids"];
    // Each row is judged on its own, as if it alone were deleted.
    EXPECT_EQ(c["slots"].get<long long>(), freed(sc, ids)) << c["scan_name"];
    if (c["older_runs"].get<bool>()) {
      ++duplicated;
      EXPECT_EQ(c["slots"].get<long long>(), older_only.at(c["scan_name"])) << c["scan_name"];
    }
    every.insert(every.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(duplicated, static_cast<long long>(duplicated_runs.size()));
  const long long total = ctx["total_slots"];
  // Asks for all the ids in one go, since addresses shared between candidates are freed then and
  // not in the separate rows.
  EXPECT_EQ(total, freed(sc, every));
  ASSERT_GT(total, 0);

  // Delete every candidate through the page's own form.
  const long long before = ctx["counted"];
  httplib::Params form{{"confirm", "DELETE"}, {"return_to", "reclaim"}, {"before", std::to_string(before)}};
  // The form repeats the field name once for each result, so the route receives them as a list.
  for (long long id : every) form.emplace("ids", std::to_string(id));
  auto res = app.post_form("/scan-results/bulk-delete", form);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 302);
  const std::string back = res->get_header_value("Location");
  EXPECT_EQ(without_deletion_id(back),
            "/reclaim?bulk_ok=" + std::to_string(every.size()) + "&bulk_fail=0&before=" + std::to_string(before));

  // The promise is kept exactly: the server's count, the repositories page and the licence page
  // must all have dropped by the total.
  EXPECT_EQ(counted_by_server(sc), before - total);
  ASSERT_TRUE(app.get("/repos"));
  EXPECT_EQ(app.last_context("repos.html")["total_actual"], before - total);
  ASSERT_TRUE(app.get("/license"));
  EXPECT_EQ(app.last_context("license.html")["repo_count_sc"], before - total);
  // Follows the complete location, with the deletion id, because the number of deleted results
  // shown comes from that record.
  ASSERT_TRUE(app.get(back));
  ctx = app.last_context("reclaim.html");
  EXPECT_EQ(ctx["outcome"]["dropped"], total);
  EXPECT_EQ(ctx["outcome"]["deleted_count"], static_cast<long long>(every.size()));
}

// The same estate answered as the current shape, a 5.8 server and a 6.x
// server does: the same candidates with the same exact figures, the
// estate's own. A 6.x server reads the result's id only inside `query`.
TEST(ReclaimSimulator, EveryShapeGivesTheSamePlan) {
  // Cut down to the start of the day in UTC and fixed once, so that the three estates have the
  // same finish times even if they are built seconds apart. Otherwise the plans could not be
  // compared line by line.
  const long long now = std::time(nullptr) / 86400 * 86400;
  std::map<std::string, std::vector<std::string>> plans;
  for (const char* shape_arg : {"current", "5.8", "6"}) {
    const std::string shape = shape_arg;
    SCOPED_TRACE(shape);
    twtest::TempHome home;
    twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 3, .hosts = 300, .now = now, .shape = shape}));
    twtest::AppHarness app;
    sc.use_as_server();
    ASSERT_TRUE(app.get("/reclaim"));
    json ctx = app.last_context("reclaim.html");
    ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
    EXPECT_EQ(ctx["unreadable_count"], 0) << ctx["unreadable"];
    EXPECT_EQ(ctx["figures_exact"], true);
    ASSERT_FALSE(ctx["candidates"].empty());
    // Checks each plan against its own server as well; three plans that agree could still all be
    // wrong.
    for (const auto& c : ctx["candidates"])
      EXPECT_EQ(c["slots"].get<long long>(), freed(sc, c["ids"].get<std::vector<long long>>())) << c["scan_name"];
    plans[shape] = summary(ctx);
    for (const auto& r : sc.requests()) {
      const json& body = r.json_body;
      if (!body.is_object() || body.value("sourceType", "") != "individual") continue;
      EXPECT_EQ(body["query"]["scanID"], body["scanID"]);
    }
  }
  EXPECT_EQ(plans["5.8"], plans["current"]);
  EXPECT_EQ(plans["6"], plans["current"]);
}

TEST(ReclaimSimulator, AResultThatFailsToEnumerateIsNamedAndTheOthersAreUpperBounds) {
  twtest::TempHome home;
  // Result 1 is the oldest on the server: a one-off discovery sweep.
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 2, .hosts = 300}));
  // The result stays in the listing while its addresses cannot be read, so the page knows that it
  // exists but not what it holds.
  sc.fail_result(1);
  twtest::AppHarness app;
  sc.use_as_server();
  ASSERT_TRUE(app.get("/reclaim"));
  json ctx = app.last_context("reclaim.html");
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  EXPECT_EQ(ctx["upper_bounds"], true);
  ASSERT_EQ(ctx["unreadable"].size(), 1u);
  EXPECT_EQ(ctx["unreadable"][0]["id"], 1);
  EXPECT_NE(ctx["unreadable"][0]["error"].get<std::string>().find("Query of scan result 1 failed"),
            std::string::npos);
  for (const auto& c : ctx["candidates"]) {
    std::vector<long long> ids = c["ids"];
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1LL), 0);
    // At least, not equal: the fixture knows what result 1 holds, and an address it shares with a
    // candidate is not freed. The page cannot know that, so its figure may be higher but never
    // lower.
    EXPECT_GE(c["slots"].get<long long>(), freed(sc, ids)) << c["scan_name"];
  }
  EXPECT_EQ(records(home, "reclaim_plan").at(0)["unreadable"], 1);
}

}  // namespace

namespace sim_reclaim {

// Uses EXPECT throughout because the ASSERT macros return without a value and cannot be used in a
// function that returns one.
json plan_of(twtest::AppHarness& app) {
  EXPECT_TRUE(app.get("/reclaim"));
  json ctx = app.last_context("reclaim.html");
  EXPECT_TRUE(ctx["error"].is_null()) << ctx["error"];
  return ctx;
}

// Returns the complete location, deletion id included, or a fixed marker text when the form was
// not answered with a redirect.
std::string delete_through_reclaim(twtest::AppHarness& app, const std::vector<long long>& ids, long long before,
                                   std::optional<long long> promised = std::nullopt) {
  httplib::Params form{{"confirm", "DELETE"}, {"return_to", "reclaim"}, {"before", std::to_string(before)}};
  // Left out of the form when not given, so the two callers can post with and without a promised
  // figure.
  if (promised) form.emplace("promised", std::to_string(*promised));
  for (long long id : ids) form.emplace("ids", std::to_string(id));
  auto res = app.post_form("/scan-results/bulk-delete", form);
  if (!res || res->status != 302) return "<no redirect>";
  return res->get_header_value("Location");
}

}  // namespace sim_reclaim

// Makes two plans on one estate. The first is used to delete every older run; in the second each
// scan has one result left, so whatever is offered must be a lone result whose scan is gone or
// that never had one.
TEST(ReclaimSimulator, AfterEveryOlderRunWentNoLiveScansNewestRunIsOfferedAndADeletedScansLoneResultIs) {
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 3, .hosts = 400}));
  twtest::AppHarness app;
  sc.use_as_server();

  json ctx = sim_reclaim::plan_of(app);
  std::vector<long long> older;
  for (const auto& c : ctx["candidates"])
    if (c["older_runs"].get<bool>())
      for (long long id : c["ids"]) older.push_back(id);
  ASSERT_FALSE(older.empty());
  ASSERT_NE(sim_reclaim::delete_through_reclaim(app, older, ctx["counted"]), "<no redirect>");

  ctx = sim_reclaim::plan_of(app);
  // Read after the deletion, so it holds the results the second plan was made from.
  const twtest::ScFixture estate = sc.fixture();
  std::map<long long, json> by_id;
  for (const auto& r : estate.scan_results)
    by_id[std::stoll(r["id"].get<std::string>())] = {{"id", r["id"]},
                                                      {"scan_id", std::stoll(r["scan"]["id"].get<std::string>())},
                                                      {"scan_deleted", scan_deleted(estate, r)}};
  // Every scan is down to one stored result now.
  for (const auto& [name, ids] : duplicated_scans(estate)) ADD_FAILURE() << "still duplicated: " << name;
  // Guards against an empty success: without it, a plan that offers nothing would pass every check
  // in the loop.
  bool deleted_scan_offered = false;
  std::vector<long long> every;
  for (const auto& c : ctx["candidates"]) {
    EXPECT_FALSE(c["older_runs"].get<bool>()) << c.dump();
    for (long long id : c["ids"]) {
      const json& r = by_id.at(id);
      EXPECT_TRUE(r["scan_deleted"].get<bool>() || r["scan_id"] == 0) << "a live scan's newest run is offered: " << r.dump();
      every.push_back(id);
    }
    if (c["case"] == "deleted") deleted_scan_offered = true;
  }
  EXPECT_TRUE(deleted_scan_offered) << ctx["candidates"].dump();
  // The live scans' remaining runs must be counted as kept, which shows they were recognised and
  // not just overlooked.
  EXPECT_GT(ctx["live_lone_kept"].get<long long>(), 0);
  EXPECT_EQ(ctx["total_slots"].get<long long>(), freed(sc, every));
}

TEST(ReclaimSimulator, EachRowsCumulativeFigureIsTheServersAndTickEnoughGetsUnderAsPromised) {
  // Used for two estates that differ in the licensed number alone, so what is learned from the
  // first holds for the second.
  twtest::EstateSpec spec{.repos = 3, .hosts = 400};
  // A first look at the estate decides a licence that needs more than one candidate.
  long long licensed = 0;
  {
    twtest::TempHome home;
    twtest::ScStandin look(twtest::ScFixture::estate(spec));
    twtest::AppHarness app;
    look.use_as_server();
    json ctx = sim_reclaim::plan_of(app);
    const auto& c = ctx["candidates"];
    ASSERT_GE(c.size(), 3u);
    // Sets the licence to what remains after three rows. If 500 were counted and the rows had
    // freed 20, 35 and 45, the licence would be 455.
    licensed = ctx["counted"].get<long long>() - c[2]["cumulative"].get<long long>();
    // The third row must add something beyond the first; otherwise one candidate would already be
    // enough and the test would show little.
    ASSERT_GT(c[2]["cumulative"].get<long long>(), c[0]["cumulative"].get<long long>());
  }
  spec.licensed_ips = licensed;
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScFixture::estate(spec));
  twtest::AppHarness app;
  sc.use_as_server();
  json ctx = sim_reclaim::plan_of(app);
  const long long before = ctx["counted"];
  // Grows with the loop and is not reset, so each row is compared with what the server would free
  // for it and all the rows above it together.
  std::vector<long long> prefix;
  for (const auto& c : ctx["candidates"]) {
    for (long long id : c["ids"]) prefix.push_back(id);
    EXPECT_EQ(c["cumulative"].get<long long>(), freed(sc, prefix)) << c["rank"];
    EXPECT_EQ(c["remaining"].get<long long>(), before - c["cumulative"].get<long long>());
    EXPECT_EQ(c["under_licence"].get<bool>(), before - c["cumulative"].get<long long>() <= licensed);
  }
  ASSERT_EQ(ctx["enough_offered"], true);
  ASSERT_EQ(ctx["enough_reaches"], true);
  const long long n = ctx["enough_count"];
  // At least 2 because one row was made insufficient above, and at most 3 because three suffice by
  // construction. The lower bound also keeps the index n - 2 valid.
  ASSERT_GE(n, 2);
  ASSERT_LE(n, 3);
  EXPECT_FALSE(ctx["candidates"][n - 2]["under_licence"].get<bool>());  // the shortest such prefix
  std::vector<long long> ticked;
  for (long long i = 0; i < n; ++i)
    for (long long id : ctx["candidates"][i]["ids"]) ticked.push_back(id);
  const long long promised = ctx["enough_slots"];
  // The promised figure is the running one of the last ticked row, not the sum of the separate
  // rows, which would leave out shared addresses.
  EXPECT_EQ(promised, ctx["candidates"][n - 1]["cumulative"].get<long long>());

  ASSERT_NE(sim_reclaim::delete_through_reclaim(app, ticked, before, promised), "<no redirect>");
  const long long after = counted_by_server(sc);
  // The deletion frees exactly what was promised, and that is enough to bring the count down to
  // the licence or below it.
  EXPECT_EQ(after, before - promised);
  EXPECT_LE(after, licensed);
  auto done = records(home, "scan_result_bulk_delete");
  // The record must hold the same three figures as the page and the server, so that promise and
  // result can be compared later from the log alone.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["counted_before"], before);
  EXPECT_EQ(done[0]["counted_after"], after);
  EXPECT_EQ(done[0]["slots_promised"], promised);
  EXPECT_EQ(done[0]["result_ids"].size(), ticked.size());
  for (const auto& r : done[0]["results"]) {
    EXPECT_TRUE(r["scan_name"].is_string()) << r.dump();
    EXPECT_TRUE(r["repository"].is_string()) << r.dump();
  }
}
