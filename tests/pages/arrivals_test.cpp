// What each recent result brought, against an estate with recent imports:
// the accidental sweep tops the list with exactly the addresses the estate
// says it brought; the licence trend marks it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "support/test_env.h"
#include "tallywick/json_text.h"
#include "tallywick/sc/creds.h"

using twtest::AppHarness;
using json = nlohmann::json;

namespace {

// The estate's own count per result id, worked out from what the server holds now.
std::map<long long, json> own_arrivals(const twtest::ScStandin& sc) {
  std::map<long long, json> out;
  for (const auto& [id, a] : twtest::arrivals_of(sc.fixture()))
    out[id] = {{"held", a.held}, {"new_addresses", a.fresh}};
  return out;
}

twtest::ScFixture recent_imports() { return twtest::ScFixture::estate({.hosts = 300, .recent_imports = true}); }

}  // namespace

TEST(Arrivals, TheAccidentalSweepTopsTheListWithExactlyWhatItBrought) {
  twtest::TempHome home;
  AppHarness app(nullptr, 4);
  twtest::ScStandin sc(recent_imports());
  sc.use_as_server();
  auto own = own_arrivals(sc);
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
  // Every listed result by the estate's own count, ranked largest first.
  long long previous = top["new_addresses"];
  for (const json& a : ctx["arrivals"]) {
    ASSERT_TRUE(own.count(a["result_id"].get<long long>())) << a;
    EXPECT_EQ(a["new_addresses"], own.at(a["result_id"].get<long long>())["new_addresses"]) << a;
    EXPECT_LE(a["new_addresses"].get<long long>(), previous);
    previous = a["new_addresses"];
  }
  EXPECT_EQ(ctx["upper_bounds"], false);
  EXPECT_EQ(res->body.find("id=\"arrivals-unread\""), std::string::npos);  // nothing failed: no warning
  EXPECT_NE(res->body.find("<a href=\"/license\" aria-current=\"page\">"), std::string::npos);  // a licence view

  auto csv = app.get("/arrivals?format=csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->body.rfind("result_id,scan_name,repository,finished,new_addresses,figure\r\n", 0), 0u) << csv->body;
  EXPECT_NE(csv->body.find("\r\n" + std::to_string(sweep) + ",Discovery Sweep 10.250.0.0/16 (typo),Corporate LAN,"),
            std::string::npos);
  // The sweep is its scan's only run: nothing stored says what was there before it.
  EXPECT_EQ(top["exact"], false);
  EXPECT_NE(csv->body.find(own.at(sweep)["new_addresses"].dump() + ",up to\r\n"), std::string::npos);

  // The licence trend marks the imports the page recorded, within its readings:
  // an earlier reading, three days back, puts the sweep inside them.
  {
    const long long earlier = tallywick::now_epoch() - 3 * 86400;
    std::ofstream log(home.data_dir() / "audit.jsonl", std::ios::app);
    log << "{\"action\": \"license_view\", \"actual_ips_seen\": 100, \"licensed_ips\": 90, \"ts\": \""
        << tallywick::utc_iso(earlier) << "\"}\n";
  }
  res = app.get("/license");
  ASSERT_TRUE(res);
  json trend = app.last_context("license.html")["trend"];
  ASSERT_EQ(trend["has_imports"], true) << trend.dump();
  bool marked = false;
  for (const json& m : trend["imports"])
    if (m["result_id"] == sweep) {
      marked = true;
      EXPECT_EQ(m["exact"], false);  // named "up to" on the chart too
    }
  EXPECT_TRUE(marked);
  EXPECT_NE(res->body.find("class=\"import-mark\""), std::string::npos);
  EXPECT_EQ(trend["one_reading"], false);
}

TEST(Arrivals, BadDaysAndUnreadableResultsAreSaid) {
  twtest::TempHome home;
  AppHarness app;
  twtest::ScStandin sc(recent_imports());
  sc.fail_result(1);
  sc.use_as_server();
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

// Deleting every duplicated scan's older runs leaves each scan's newest run
// without a stored baseline: the exact sum cannot grow, and those runs read "up to".
TEST(Arrivals, DeletingOlderRunsNeverMakesARemainingRunExact) {
  twtest::TempHome home;
  AppHarness app(nullptr, 4);
  twtest::ScStandin sc(recent_imports());
  sc.use_as_server();
  ASSERT_TRUE(app.get("/arrivals"));
  json before = app.last_context("arrivals.html");
  ASSERT_EQ(before["loaded"], true) << before.dump();
  EXPECT_GT(before["exact_sum"].get<long long>(), 0);

  ASSERT_TRUE(app.get("/reclaim"));
  httplib::Params form = {{"confirm", "DELETE"}};
  const json plan = app.last_context("reclaim.html");
  for (const json& c : plan["candidates"])
    if (c["older_runs"] == true)
      for (const json& id : c["ids"]) form.emplace("ids", id.dump());
  ASSERT_GT(form.size(), 1u);
  auto deleted = app.post_form("/scan-results/bulk-delete", form);
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->status, 302);

  ASSERT_TRUE(app.get("/arrivals"));
  json after = app.last_context("arrivals.html");
  ASSERT_EQ(after["loaded"], true) << after.dump();
  EXPECT_LE(after["exact_sum"].get<long long>(), before["exact_sum"].get<long long>());
  auto own = own_arrivals(sc);
  for (const json& a : after["arrivals"]) {
    EXPECT_EQ(a["new_addresses"], own.at(a["result_id"].get<long long>())["new_addresses"]) << a;
    // A scan with a stored earlier run would still be a duplicate; none is left.
    EXPECT_EQ(a["exact"], false) << a;
  }
}
