// Reclaim page (/reclaim), its CSV form, the bulk deletion's way back to it,
// and the dashboard's last known licence figures.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "support/sim_client.h"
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
  long long id;
  std::string scan_name;
  long long finish;
  std::vector<std::string> ips;
  int status = 200;        // status of its address query
  std::string body = "";   // the body for a status >= 400, or a raw 200 body when set
  std::string name = "run";
};

json listing_row(const Result& r) {
  return {{"id", std::to_string(r.id)},
          {"name", r.name},
          {"status", "Completed"},
          {"finishTime", std::to_string(r.finish)},
          {"scannedIPs", std::to_string(r.ips.size())},
          {"repository", {{"id", "1"}, {"name", "Main"}}},
          {"owner", {{"username", "secops"}}},
          {"scan", {{"id", "5"}, {"name", r.scan_name}}}};
}

// A server with one repository counting `counted` IPs, `licensed` licensed,
// and the given stored results.
twtest::ScStandin::Answer estate(std::vector<Result> results, long long counted, json licensed = "100") {
  return [=](const ScRequest& c) -> ScReply {
    if (c.path == "/rest/system") return sc_ok({{"version", "6.4.0"}, {"licensedIPs", licensed}});
    if (c.path == "/rest/repository") return sc_ok(json::array({repo_row(1, "Main", counted)}));
    if (c.is_count()) return sc_ok({{"totalRecords", std::to_string(counted)}});
    if (c.path == "/rest/scanResult" && c.method == "GET") {
      json usable = json::array();
      for (const auto& r : results) usable.push_back(listing_row(r));
      return sc_ok({{"usable", usable}});
    }
    if (c.path == "/rest/analysis" && c.json_body.value("sourceType", "") == "individual") {
      for (const auto& r : results) {
        if (c.json_body.value("scanID", "") != std::to_string(r.id)) continue;
        if (r.status >= 400) return sc_status(r.status, r.body);
        if (!r.body.empty()) return {200, r.body};
        long long start = c.start_offset(), end = c.end_offset();
        json rows = json::array();
        for (long long i = start; i < end && i < static_cast<long long>(r.ips.size()); ++i)
          rows.push_back({{"ip", r.ips[static_cast<std::size_t>(i)]}});
        return sc_ok({{"totalRecords", std::to_string(r.ips.size())}, {"results", rows}});
      }
      return sc_status(404, R"({"error_code":147,"error_msg":"Scan Result not found"})");
    }
    if (c.method == "DELETE") return sc_ok("");
    return sc_status(400, "unexpected request " + c.method + " " + c.target);
  };
}

json without_ts(json rec) {
  EXPECT_TRUE(rec["ts"].is_string());
  rec.erase("ts");
  return rec;
}

std::vector<json> records(const twtest::TempHome& home, const std::string& action) {
  std::vector<json> out;
  for (auto& r : twtest::audit_records(home))
    if (r.value("action", "") == action) out.push_back(r);
  return out;
}

// "scan: ids -> slots" per candidate, in the page's order.
std::vector<std::string> summary(const json& ctx) {
  std::vector<std::string> out;
  for (const auto& c : ctx["candidates"])
    out.push_back(c["scan_name"].get<std::string>() + ": " + c["ids_text"].get<std::string>() + " -> " +
                  std::to_string(c["slots"].get<long long>()));
  return out;
}

class ReclaimPage : public ::testing::Test {
 protected:
  json view(const std::string& path = "/reclaim") {
    auto res = app.get(path);
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200);
    last_body = res->body;
    return app.last_context("reclaim.html");
  }
  std::string post(const httplib::Params& form) {
    auto res = app.post_form("/scan-results/bulk-delete", form);
    if (!res) return "<no answer>";
    if (res->status != 302) return "<status " + std::to_string(res->status) + ">";
    return res->get_header_value("Location");
  }

  twtest::TempHome home;
  twtest::AppHarness app;
  std::string last_body;
};

// ---------------------------------------------------------------- the plan against a stand-in

TEST_F(ReclaimPage, ShowsRankedCandidatesWithTheLicenseAndAudits) {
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
  EXPECT_EQ(ctx["candidates"][2]["kept_id"], 1);
  EXPECT_EQ(ctx["candidates"][2]["older_runs"], true);
  EXPECT_EQ(ctx["candidates"][3]["frees_nothing"], true);
  EXPECT_EQ(ctx["total_slots"], 6);  // "u" goes only with the nightly run and the sweep together
  EXPECT_EQ(ctx["results_examined"], 9);
  EXPECT_EQ(ctx["singles_freeing_nothing"], 2);
  EXPECT_EQ(ctx["upper_bounds"], false);
  EXPECT_EQ(ctx["counted"], 105);
  EXPECT_EQ(ctx["over_licence"], true);
  EXPECT_EQ(ctx["over_by"], 5);
  EXPECT_EQ(ctx["plan_covers_overage"], true);
  EXPECT_NE(last_body.find("up to 2"), std::string::npos);
  EXPECT_NE(last_body.find("value=\"reclaim\""), std::string::npos);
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
  for (const auto& c : sc.requests()) individual += c.json_body.is_object() && c.json_body.value("sourceType", "") == "individual";
  EXPECT_EQ(individual, 9);
}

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
  EXPECT_FALSE(ctx["unreadable"][2]["error"].get<std::string>().empty());
  EXPECT_NE(last_body.find("upper bound"), std::string::npos);
  EXPECT_NE(last_body.find("scanner database locked"), std::string::npos);
  // No box offers an unreadable result.
  for (const char* id : {"value=\"2\"", "value=\"4\"", "value=\"5\""})
    EXPECT_EQ(last_body.find(id), std::string::npos) << id;
  EXPECT_EQ(records(home, "reclaim_plan").at(0)["unreadable"], 3);
}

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
  EXPECT_EQ(res->body,
            "scan_name,result_ids,runs,slots_freed,kind,kept_result_id,repositories,addresses_held,scanned_ips,"
            "newest_finish,oldest_finish,upper_bound\r\n"
            "\"Nightly, \"\"main\"\"\",2 3,2,2,older runs,1,Main,2,2,1970-01-01T00:03:20+00:00,1970-01-01T00:01:40+00:00,no\r\n"
            "'=cmd,4,1,1,single result,,Main,1,1,1970-01-01T00:00:50+00:00,1970-01-01T00:00:50+00:00,no\r\n");
  EXPECT_EQ(records(home, "reclaim_plan").size(), 1u);

  for (const char* path : {"/reclaim?format=xml", "/reclaim?format=CSV", "/reclaim?format="}) {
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
  json ctx = view("/reclaim?format=csv");
  EXPECT_EQ(ctx["error"], "HTTP 502 from scanResult?fields=id,name,description,status,startTime,finishTime,"
                          "scannedIPs,importStart,importFinish,repository,owner,scan: gateway down");
  EXPECT_TRUE(ctx["candidates"].empty());
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

TEST_F(ReclaimPage, BulkDeletionComesBackWithTheCountBefore) {
  long long counted = 50;
  std::mutex m;
  twtest::ScStandin sc([&](const ScRequest& c) -> ScReply {
    std::lock_guard<std::mutex> lk(m);
    if (c.method == "DELETE") counted -= 4;
    return estate({{1, "Sweep", 10, {"a"}}}, counted)(c);
  });
  sc.use_as_server();
  // The refusal rules are those of the scan results page; only the way back differs.
  EXPECT_EQ(post({{"confirm", "delete"}, {"ids", "1"}, {"return_to", "reclaim"}}), "/reclaim");
  EXPECT_EQ(post({{"ids", "1"}, {"return_to", "elsewhere"}}), "/scan-results");
  EXPECT_TRUE(twtest::audit_records(home).empty());

  EXPECT_EQ(post({{"confirm", "DELETE"}, {"ids", "1"}, {"ids", "x"}, {"return_to", "reclaim"}, {"before", "50"}}),
            "/reclaim?bulk_ok=1&bulk_fail=0&before=50");
  EXPECT_EQ(post({{"confirm", "DELETE"}, {"return_to", "reclaim"}, {"before", "lots"}}), "/reclaim?bulk_ok=0&bulk_fail=0");
  EXPECT_EQ(post({{"confirm", "DELETE"}, {"ids", "1"}, {"return_to", "elsewhere"}}), "/scan-results?bulk_ok=1&bulk_fail=0");
  auto deletes = records(home, "scan_result_bulk_delete");
  ASSERT_EQ(deletes.size(), 3u);
  EXPECT_EQ(without_ts(deletes[0]), json({{"action", "scan_result_bulk_delete"},
                                          {"requested", 1},
                                          {"deleted_ok", 1},
                                          {"deleted_fail", 0}}));

  json ctx = view("/reclaim?bulk_ok=1&bulk_fail=0&before=50");
  EXPECT_EQ(ctx["outcome"]["before"], 50);
  EXPECT_EQ(ctx["outcome"]["after"], 42);
  EXPECT_EQ(ctx["outcome"]["dropped"], 8);
  EXPECT_NE(last_body.find("data-figure=\"dropped\">8<"), std::string::npos);
  EXPECT_TRUE(view("/reclaim?bulk_ok=1&bulk_fail=-1&before=50")["outcome"].is_null());
  EXPECT_EQ(view("/reclaim?bulk_ok=1&bulk_fail=0")["outcome"]["has_before"], false);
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
  EXPECT_EQ(ctx["last_figures"]["over_by"], 200);
  EXPECT_EQ(ctx["last_figures"]["epoch"], 1769851800);
  EXPECT_EQ(ctx["last_figures"]["from_licence_page"], true);
  EXPECT_NE(res->body.find("href=\"/reclaim\""), std::string::npos);
  EXPECT_NE(res->body.find("href=\"/license\""), std::string::npos);

  // A later reclaim plan counted the same way wins.
  std::string text = twtest::read_file(log);
  twtest::write_file(log, text +
                              "{\"action\": \"reclaim_plan\", \"actual_ips_seen\": 990, \"candidates\": 2, "
                              "\"licensed_ips\": null, \"results_examined\": 9, \"slots_total\": 3, "
                              "\"ts\": \"2026-02-01T10:00:00+00:00\", \"unreadable\": 0}\n");
  app.get("/");
  ctx = app.last_context("index.html");
  EXPECT_EQ(ctx["last_figures"]["counted"], 990);
  EXPECT_EQ(ctx["last_figures"]["has_licensed_number"], false);
  EXPECT_EQ(ctx["last_figures"]["from_licence_page"], false);
  EXPECT_TRUE(sc.requests().empty());
}

// ---------------------------------------------------------------- against tallywick-sim

long long counted_by_server(const std::string& url) {
  tallywick::sc::TenableScClient client(tallywick::sc::ScCreds{url, twtest::kSimAccessKey, twtest::kSimSecretKey, true, ""});
  long long total = 0;
  for (const auto& repo : client.list_repositories()) total += client.count_ips_in_repo(repo.id);
  return total;
}

long long sim_freed(const twtest::SimServer& sim, const std::vector<long long>& ids) {
  std::string list;
  for (long long id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  return twtest::sim_get(sim.port(), "/_sim/freed?ids=" + list)["freed"].get<long long>();
}

TEST(ReclaimSimulator, FiguresMatchTheServerAndDeletingEveryCandidateFreesExactlyTheTotal) {
  twtest::TempHome home;
  twtest::SimServer sim({"--repos", "3", "--hosts", "400"});
  twtest::AppHarness app;
  tallywick::sc::creds::save(tallywick::sc::ScCreds{sim.url(), twtest::kSimAccessKey, twtest::kSimSecretKey, true, ""});

  ASSERT_TRUE(app.get("/reclaim"));
  json ctx = app.last_context("reclaim.html");
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  ASSERT_FALSE(ctx["candidates"].empty());
  json state = twtest::sim_get(sim.port(), "/_sim/state");
  EXPECT_EQ(ctx["results_examined"], state["scan_results"].size());
  EXPECT_EQ(ctx["counted"], state["total_ips"]);
  std::map<std::string, long long> older_only;
  for (const auto& d : state["duplicated_scans"]) older_only[d["name"]] = d["older_runs_only_ips"];
  std::vector<long long> every;
  long long duplicated = 0;
  for (const auto& c : ctx["candidates"]) {
    std::vector<long long> ids = c["ids"];
    EXPECT_EQ(c["slots"].get<long long>(), sim_freed(sim, ids)) << c["scan_name"];
    if (c["older_runs"].get<bool>()) {
      ++duplicated;
      EXPECT_EQ(c["slots"].get<long long>(), older_only.at(c["scan_name"])) << c["scan_name"];
    }
    every.insert(every.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(duplicated, static_cast<long long>(state["duplicated_scans"].size()));
  const long long total = ctx["total_slots"];
  EXPECT_EQ(total, sim_freed(sim, every));
  ASSERT_GT(total, 0);

  // Delete every candidate through the page's own form.
  const long long before = ctx["counted"];
  httplib::Params form{{"confirm", "DELETE"}, {"return_to", "reclaim"}, {"before", std::to_string(before)}};
  for (long long id : every) form.emplace("ids", std::to_string(id));
  auto res = app.post_form("/scan-results/bulk-delete", form);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 302);
  const std::string back = res->get_header_value("Location");
  EXPECT_EQ(back, "/reclaim?bulk_ok=" + std::to_string(every.size()) + "&bulk_fail=0&before=" + std::to_string(before));

  EXPECT_EQ(counted_by_server(sim.url()), before - total);
  ASSERT_TRUE(app.get("/repos"));
  EXPECT_EQ(app.last_context("repos.html")["total_actual"], before - total);
  ASSERT_TRUE(app.get("/license"));
  EXPECT_EQ(app.last_context("license.html")["repo_count_sc"], before - total);
  ASSERT_TRUE(app.get(back));
  ctx = app.last_context("reclaim.html");
  EXPECT_EQ(ctx["outcome"]["dropped"], total);
}

TEST(ReclaimSimulator, AResultThatFailsToEnumerateIsNamedAndTheOthersAreUpperBounds) {
  twtest::TempHome home;
  // Result 1 is the oldest on the server: a one-off discovery sweep.
  twtest::SimServer sim({"--repos", "2", "--hosts", "300", "--fail-result", "1"});
  twtest::AppHarness app;
  tallywick::sc::creds::save(tallywick::sc::ScCreds{sim.url(), twtest::kSimAccessKey, twtest::kSimSecretKey, true, ""});
  ASSERT_TRUE(app.get("/reclaim"));
  json ctx = app.last_context("reclaim.html");
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  EXPECT_EQ(ctx["upper_bounds"], true);
  ASSERT_EQ(ctx["unreadable"].size(), 1u);
  EXPECT_EQ(ctx["unreadable"][0]["id"], 1);
  EXPECT_NE(ctx["unreadable"][0]["error"].get<std::string>().find("Simulated failure of scan result 1"),
            std::string::npos);
  for (const auto& c : ctx["candidates"]) {
    std::vector<long long> ids = c["ids"];
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1LL), 0);
    EXPECT_GE(c["slots"].get<long long>(), sim_freed(sim, ids)) << c["scan_name"];
  }
  EXPECT_EQ(records(home, "reclaim_plan").at(0)["unreadable"], 1);
}

}  // namespace
