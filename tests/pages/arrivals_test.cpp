// What each recent result brought, against the simulator with recent imports:
// the accidental sweep tops the list with exactly the addresses the simulator
// says it brought; the licence trend marks it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/app_harness.h"
#include "support/sim_client.h"
#include "support/test_env.h"
#include "tallywick/sc/creds.h"

using twtest::AppHarness;
using json = nlohmann::json;

namespace {

void use_sim(const twtest::SimServer& sim) {
  tallywick::sc::creds::save(tallywick::sc::ScCreds{sim.url(), twtest::kSimAccessKey, twtest::kSimSecretKey, true, ""});
}

// The simulator's own count per result id.
std::map<long long, json> sim_arrivals(const twtest::SimServer& sim) {
  std::map<long long, json> out;
  const json reply = twtest::sim_get(sim.port(), "/_sim/arrivals");
  for (const json& r : reply["results"]) out[r["id"].get<long long>()] = r;
  return out;
}

}  // namespace

TEST(Arrivals, TheAccidentalSweepTopsTheListWithExactlyWhatItBrought) {
  twtest::TempHome home;
  AppHarness app(nullptr, 4);
  twtest::SimServer sim({"--recent-imports"});
  use_sim(sim);
  auto own = sim_arrivals(sim);
  ASSERT_FALSE(own.empty());

  auto res = app.get("/arrivals");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("arrivals.html");
  ASSERT_EQ(ctx["loaded"], true) << ctx.dump();
  EXPECT_EQ(ctx["days"], 30);
  ASSERT_GE(ctx["arrivals"].size(), 3u);
  const json& top = ctx["arrivals"][0];
  EXPECT_NE(top["scan_name"].get<std::string>().find("Discovery Sweep 10.250.0.0/16"), std::string::npos) << top;
  const long long sweep = top["result_id"];
  ASSERT_TRUE(own.count(sweep)) << top;
  EXPECT_EQ(top["new_addresses"], own.at(sweep)["new_addresses"]);
  EXPECT_EQ(top["held"], own.at(sweep)["held"]);
  EXPECT_GT(own.at(sweep)["held"].get<long long>(), own.at(sweep)["new_addresses"].get<long long>());
  // Every listed result by the simulator's own count, ranked largest first.
  long long previous = top["new_addresses"];
  for (const json& a : ctx["arrivals"]) {
    ASSERT_TRUE(own.count(a["result_id"].get<long long>())) << a;
    EXPECT_EQ(a["new_addresses"], own.at(a["result_id"].get<long long>())["new_addresses"]) << a;
    EXPECT_LE(a["new_addresses"].get<long long>(), previous);
    previous = a["new_addresses"];
  }
  EXPECT_EQ(ctx["upper_bounds"], false);
  EXPECT_NE(res->body.find("<a href=\"/license\" aria-current=\"page\">"), std::string::npos);  // a licence view

  auto csv = app.get("/arrivals?format=csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->body.rfind("result_id,scan_name,repository,finished,new_addresses\r\n", 0), 0u) << csv->body;
  EXPECT_NE(csv->body.find("\r\n" + std::to_string(sweep) + ",Discovery Sweep 10.250.0.0/16 (typo),Corporate LAN,"),
            std::string::npos);

  // The licence trend marks the imports the page recorded.
  res = app.get("/license");
  ASSERT_TRUE(res);
  json trend = app.last_context("license.html")["trend"];
  ASSERT_EQ(trend["has_imports"], true) << trend.dump();
  bool marked = false;
  for (const json& m : trend["imports"]) marked = marked || m["result_id"] == sweep;
  EXPECT_TRUE(marked);
  EXPECT_NE(res->body.find("class=\"import-mark\""), std::string::npos);
  EXPECT_EQ(trend["one_reading"], true);
}

TEST(Arrivals, BadDaysAndUnreadableResultsAreSaid) {
  twtest::TempHome home;
  AppHarness app;
  twtest::SimServer sim({"--recent-imports", "--fail-result", "1"});
  use_sim(sim);
  auto res = app.get("/arrivals?days=thirty");
  ASSERT_TRUE(res);
  json ctx = app.last_context("arrivals.html");
  EXPECT_EQ(ctx["days"], 30);
  EXPECT_EQ(ctx["days_refused"], true);
  EXPECT_NE(res->body.find("id=\"days-refused\""), std::string::npos);
  // Result 1, the oldest, could not be read: every figure is an upper bound.
  ASSERT_EQ(ctx["unread_count"], 1);
  EXPECT_EQ(ctx["unread"][0]["result_id"], 1);
  EXPECT_EQ(ctx["upper_bounds"], true);
  EXPECT_NE(res->body.find("id=\"arrivals-unread\""), std::string::npos);
  EXPECT_NE(res->body.find("up to "), std::string::npos);

  // Three days: the sweep (two days ago) but not the CMDB import (four days ago).
  app.get("/arrivals?days=3");
  ctx = app.last_context("arrivals.html");
  EXPECT_EQ(ctx["days_refused"], false);
  bool cmdb = false, sweep = false;
  for (const json& a : ctx["arrivals"]) {
    cmdb = cmdb || a["name"] == "Asset Import - CMDB export";
    sweep = sweep || a["scan_name"] == "Discovery Sweep 10.250.0.0/16 (typo)";
  }
  EXPECT_TRUE(sweep);
  EXPECT_FALSE(cmdb);
}
