// Pages against what real servers send: a stand-in answering with bodies
// recorded from a Tenable.sc 5.8 server (unedited), a whole estate in the 5.8
// shape, and counts that fail.
#include <map>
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
using twtest::real_reply;
using twtest::ScRequest;
using twtest::ScReply;
using twtest::sc_ok;
using twtest::sc_status;

// Compares raw markup byte for byte, so an expected text has to be written with the tags, quotes
// and separators the page puts out.
bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// The `response` of a recorded body, for building the variants a test needs.
json recorded_response(const char* name) { return json::parse(real_reply(name))["response"]; }

// A licence fact as the page's table shows it.
json fact(const json& ctx, const std::string& label) {
  // A context that holds no facts reads as an empty list, so the lookup falls through to the null
  // below instead of throwing.
  for (const auto& row : ctx.value("facts", json::array()))
    if (row["label"] == label) return row;
  // The caller gets a JSON null for an unknown label. Indexing that with ["missing"] gives another
  // null, which equals neither true nor a text, so the expectation fails with a readable message
  // instead of an exception.
  return nullptr;
}

// A 5.8 server: every reply it has a recording for is that recording, byte
// for byte. The listing of repositories (not recorded) is built from the
// recorded repository record; `listing` can replace it.
ScReply real_server(const ScRequest& c, const json& listing) {
  // Paths are matched one by one, and the analysis path is shared by several kinds of query, so
  // the order of the branches further down matters: counts, then findings, then whatever analysis
  // query is left.
  if (c.path == "/rest/system") return {200, real_reply("system.json")};
  if (c.path == "/rest/status") return {200, real_reply("status.json")};
  if (c.path == "/rest/currentUser") return {200, real_reply("current_user.json")};
  if (c.path == "/rest/repository") return sc_ok(listing);
  if (c.path == "/rest/ipInfo") return {200, real_reply("ipinfo_192.168.0.1.json")};
  if (c.path == "/rest/scanResult") return {200, real_reply("scan_results_120_124.json")};
  // The recording is a single zone record, while the path is a listing, so the record is wrapped
  // in a list of one.
  if (c.path == "/rest/zone") return sc_ok(json::array({recorded_response("zone_7.json")}));
  // The body is the same for whichever repository is counted, so with a listing of one repository
  // the sum is 33.
  if (c.is_count()) return {200, real_reply("sumip_0_5.json")};  // totalRecords "33"
  // Has to stand before the general analysis branch, which would otherwise answer a findings query
  // with the rows of an address listing.
  if (c.is_findings()) return {200, real_reply("vulndetails_0_5.json")};
  if (c.path == "/rest/analysis") return {200, real_reply("sumip_0_5.json")};
  return sc_status(404, "not recorded");
}

// The recorded repository with a count of its own under typeFields.
json listing_with_count(const std::string& nested_count) {
  // Works on a parsed copy, so the recording itself stays as it was. The count is set as text
  // under typeFields, and the one-row list keeps the recorded id, 7.
  json repo = recorded_response("repository_7.json");
  repo["typeFields"]["ipCount"] = nested_count;
  return json::array({repo});
}

// Follows one licence view from three sources to the page, the audit log and the dashboard. The
// count query gives 33, the status record gives 102400 licensed and 46 active, and the system
// record gives no number. The server's 46 lies above the sum of 33, hence active_above_sum.
TEST(RealServer, LicenseFromTheStatusRecordAndTheServersOwnCount) {
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScStandin::Answer([](const ScRequest& c) { return real_server(c, listing_with_count("0")); }));
  sc.use_as_server();
  twtest::AppHarness app;

  auto res = app.get("/license");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("license.html");
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  // The system record holds no number; the status record's "102400" is used.
  EXPECT_EQ(fact(ctx, "Licensed IPs (as reported)")["missing"], true);
  EXPECT_EQ(ctx["licensed_number"], 102400);
  EXPECT_EQ(ctx["licensed_from_status"], true);
  EXPECT_EQ(ctx["license_status"], "Valid");
  EXPECT_EQ(ctx["repo_count_sc"], 33);
  EXPECT_EQ(ctx["server_active_ips"], 46);
  EXPECT_EQ(ctx["active_above_sum"], true);
  // Headroom is measured against the sum Tallywick counted, 102400 - 33 = 102367, not against the
  // 46 the server calls active.
  EXPECT_EQ(ctx["headroom"], 102400 - 33);
  // Either of two thousands separators is accepted, so the check does not depend on which one the
  // page uses.
  EXPECT_TRUE(has(res->body, "data-figure=\"licensed\">102,400<") || has(res->body, "data-figure=\"licensed\">102 400<"))
      << "the licensed figure is shown";
  EXPECT_TRUE(has(res->body, "data-figure=\"server-active\">46<"));
  EXPECT_TRUE(has(res->body, "summed twice"));
  EXPECT_FALSE(has(res->body, "reports no licensed IP count"));

  auto records = twtest::audit_records(home);
  // Read before the dashboard is opened, so the single record is the one written by the licence
  // view. The licensed figure is logged as the text the server sent, while the page context holds
  // it as a number.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["licensed_ips"], "102400");
  EXPECT_EQ(records[0]["licensed_ips_source"], "status");
  EXPECT_EQ(records[0]["server_active_ips"], 46);
  EXPECT_EQ(records[0]["count_incomplete"], false);

  // The dashboard's last figures: the same numbers, from the audit log alone.
  ASSERT_EQ(app.get("/")->status, 200);
  json last = app.last_context("index.html")["last_figures"];
  EXPECT_EQ(last["licensed_number"], 102400);
  EXPECT_EQ(last["server_active_ips"], 46);
  EXPECT_EQ(last["show_headroom"], true);
}

// The listing reports 250 while a count query would answer 33, so finding 250 in the row shows
// that the reported figure was read from typeFields and turned from text into a number.
TEST(RealServer, ReportedCountFromTypeFields) {
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScStandin::Answer([](const ScRequest& c) { return real_server(c, listing_with_count("250")); }));
  sc.use_as_server();
  twtest::AppHarness app;

  ASSERT_EQ(app.get("/repos")->status, 200);
  json ctx = app.last_context("repos.html");
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  ASSERT_EQ(ctx["repo_rows"].size(), 1u);
  EXPECT_EQ(ctx["repo_rows"][0]["id"], 7);
  EXPECT_EQ(ctx["repo_rows"][0]["ip_count"], 250);
  // With one repository in the listing, the total of reported counts is that repository's own 250.
  EXPECT_EQ(ctx["total_ips"], 250);
}

// The recorded address has a lastScan time but no first sighting, and its five findings carry no
// scan id. The page must name the field the time came from, show 0 as the unknown first sighting
// in its context, and gather the findings in one group.
TEST(RealServer, IpPageLastSightingFromLastScanAndUnnamedScans) {
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScStandin::Answer([](const ScRequest& c) { return real_server(c, listing_with_count("0")); }));
  sc.use_as_server();
  twtest::AppHarness app;

  auto res = app.get("/repos/7/ip/192.168.0.1");
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("ip_detail.html");
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  EXPECT_EQ(ctx["info"]["last_seen"], 1550647873);
  EXPECT_EQ(ctx["info"]["last_seen_from"], "lastScan");
  EXPECT_EQ(ctx["info"]["first_seen"], 0);
  // Takes the final row of the host facts, so this also pins the place of "Last scan" in that
  // table; a row added after it would fail here.
  json last = ctx["host_facts"].back();
  EXPECT_EQ(last["label"], "Last scan");
  EXPECT_EQ(last["epoch"], 1550647873);
  EXPECT_EQ(last["missing"], false);
  EXPECT_TRUE(has(res->body, "from the server's <code><bdi>lastScan</bdi></code>"));
  // Findings without scanID: one group, named as what it is, never "scan 0".
  ASSERT_EQ(ctx["group_rows"].size(), 1u);
  EXPECT_EQ(ctx["group_rows"][0]["has_scan_id"], false);
  EXPECT_EQ(ctx["group_rows"][0]["finding_count"], 5);
  EXPECT_TRUE(has(res->body, "scan not named by the server"));
  EXPECT_FALSE(has(res->body, "scan <strong dir=\"auto\">0</strong>"));
}

// Varies one reply and keeps the rest of the server fixed. A record that is an object counts as
// read even when its fields are empty or unusable; a list, a plain text, a refusal or a body that
// is not JSON counts as unread. In none of the cases may the page itself fail.
TEST(RealServer, StatusRecordShapes) {
  // The system record states no licensed number; the status record varies. Our sum is 33.
  struct Case {
    const char* what;
    // The whole reply with its HTTP status, so that a case can be a refusal or a broken body as
    // well as a record with odd fields.
    ScReply status;
    json licensed_number;  // null: none
    json active;           // null: none
    // Separate from the two figures, because a record can be read and still give neither, as with
    // the one that holds just licenseStatus.
    bool status_read;
  };
  const std::vector<Case> cases = {
      {"licensedIPs as text", sc_ok({{"licensedIPs", "500"}, {"activeIPs", "10"}}), 500, 10, true},
      {"licensedIPs as a number", sc_ok({{"licensedIPs", 500}, {"activeIPs", 100}}), 500, 100, true},
      {"licensedIPs empty", sc_ok({{"licensedIPs", ""}, {"activeIPs", "33"}}), nullptr, 33, true},
      {"licensedIPs absent", sc_ok({{"licenseStatus", "Valid"}}), nullptr, nullptr, true},
      {"activeIPs not a number", sc_ok({{"licensedIPs", "500"}, {"activeIPs", "many"}}), 500, nullptr, true},
      {"record not an object", sc_ok("Running"), nullptr, nullptr, false},
      {"record a list", sc_ok(json::array({1, 2})), nullptr, nullptr, false},
      {"refused", sc_status(403, "forbidden"), nullptr, nullptr, false},
      {"not JSON", sc_status(200, "<html>"), nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    twtest::TempHome home;
    twtest::ScStandin sc(twtest::ScStandin::Answer([&](const ScRequest& call) {
      return call.path == "/rest/status" ? c.status : real_server(call, listing_with_count("0"));
    }));
    sc.use_as_server();
    twtest::AppHarness app;

    auto res = app.get("/license");
    ASSERT_EQ(res->status, 200);
    json ctx = app.last_context("license.html");
    ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
    EXPECT_EQ(ctx["repo_count_sc"], 33);
    EXPECT_EQ(ctx["status_read"], c.status_read);
    // The warning and the read flag must be opposites: a warning on a readable record fails just
    // as its absence on an unreadable one does.
    EXPECT_EQ(has(res->body, "id=\"status-unread\""), !c.status_read);
    EXPECT_EQ(ctx["has_licensed_number"], !c.licensed_number.is_null());
    if (!c.licensed_number.is_null()) {
      EXPECT_EQ(ctx["licensed_number"], c.licensed_number);
    }
    // A JSON null equals a JSON null, so this one comparison covers both a figure and its absence;
    // "many" for instance has to end as null and not as 0.
    EXPECT_EQ(ctx["server_active_ips"], c.active);
    // The three active figures sit on either side of the sum of 33 and on it: 10 is below, 100
    // above and 33 equal, each with its own wording or flag.
    if (c.active == 10) {
      EXPECT_EQ(ctx["active_below_sum"], true);
    }
    if (c.active == 100) {
      EXPECT_EQ(ctx["active_above_sum"], true);
    }
    if (c.active == 33) {
      EXPECT_TRUE(has(res->body, " equals Tallywick's sum"));
    }
    EXPECT_EQ(has(res->body, "id=\"server-count-note\""), !c.active.is_null());
    auto records = twtest::audit_records(home);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["server_active_ips"], c.active);
  }
}

// Repositories 1..3; repository 2's count fails. Licensed 100 in the system record.
ScReply failing_count(const ScRequest& c, long long licensed) {
  // Repositories 1 and 3 answer 40 each, so the counted part is 80 and the true sum is unknown.
  // The status path answers 404, which leaves the system record as the one source of the licensed
  // number.
  if (c.path == "/rest/system") return sc_ok({{"licensedIPs", licensed}});
  if (c.path == "/rest/status") return sc_status(404, "no status");
  if (c.path == "/rest/repository")
    return sc_ok(json::array({twtest::repo_row(1, "Alpha"), twtest::repo_row(2, "Broken repo"), twtest::repo_row(3, "Gamma")}));
  if (c.is_count()) {
    if (c.filter_repo() == 2) return sc_status(500, "count failed");
    return sc_ok({{"totalRecords", "40"}});
  }
  // No stored results, so the reclaim page has nothing to examine and its figures come from the
  // count alone.
  if (c.path == "/rest/scanResult") return sc_ok({{"usable", json::array()}});
  return sc_status(404, "unexpected");
}

// An incomplete count is a lower bound. With 50 licensed, 80 already exceeds it by 30, so "over by
// at least 30" holds whatever repository 2 contains. With 100 licensed, the part that failed could
// fall on either side of the remaining 20, so no headroom, percentage or verdict may appear.
TEST(FailingCount, NeverAFigureOnTheLicensePageTheDashboardOrReclaim) {
  // 80 counted with one count failed: against 100 licensed nothing can be
  // told; against 50 the server is over by at least 30.
  for (long long licensed : {100LL, 50LL}) {
    SCOPED_TRACE(licensed);
    twtest::TempHome home;
    twtest::ScStandin sc(twtest::ScStandin::Answer([&](const ScRequest& c) { return failing_count(c, licensed); }));
    sc.use_as_server();
    twtest::AppHarness app;
    const bool over = licensed == 50;
    const std::string at_least = over ? "data-figure=\"over\">at least 30<" : "data-figure=\"counted\">at least 80<";

    // The licence page comes first because the dashboard takes its figures from the audit log,
    // which is empty in a fresh home until some page has counted.
    for (const char* path : {"/license", "/", "/reclaim"}) {
      SCOPED_TRACE(path);
      auto res = app.get(path);
      ASSERT_EQ(res->status, 200);
      const std::string& body = res->body;
      EXPECT_TRUE(has(body, at_least));
      EXPECT_TRUE(has(body, "Broken repo"));
      EXPECT_TRUE(has(body, "id=\"count-incomplete\""));
      EXPECT_FALSE(has(body, "data-figure=\"headroom\""));
      EXPECT_FALSE(has(body, "data-figure=\"percent\""));
      EXPECT_FALSE(has(body, "within the licence<"));
      EXPECT_FALSE(has(body, "licence-bar"));
      EXPECT_FALSE(has(body, "Headroom"));
    }
    json lic = app.last_context("license.html");
    EXPECT_TRUE(lic.is_object());
    EXPECT_TRUE(has(app.get("/license")->body, "HTTP 500 from analysis: count failed"));

    json reclaim = app.last_context("reclaim.html");
    EXPECT_EQ(reclaim["count_incomplete"], true);
    // The key has to be absent, not false: whether a plan makes up the overage cannot be answered
    // from a partial count.
    EXPECT_FALSE(reclaim.contains("plan_covers_overage"));

    auto records = twtest::audit_records(home);
    ASSERT_FALSE(records.empty());
    // Both the licence view and the reclaim plan write records here, and each must carry the mark
    // and name the failed repository, since later readers of the log see no other sign that 80 is
    // partial.
    for (const auto& r : records) {
      EXPECT_EQ(r["count_incomplete"], true) << r;
      EXPECT_EQ(r["count_failed_repos"], json::array({{{"id", 2}, {"name", "Broken repo"}}})) << r;
    }
  }
}

// The log holds one point, and it is incomplete. It is drawn at 80 with its own mark, while the
// list of fully counted points stays empty.
TEST(FailingCount, TheTrendMarksThePointAndDrawsNoReadingFromIt) {
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScStandin::Answer([](const ScRequest& c) { return failing_count(c, 100); }));
  sc.use_as_server();
  twtest::AppHarness app;

  auto res = app.get("/license");
  ASSERT_EQ(res->status, 200);
  json trend = app.last_context("license.html")["trend"];
  EXPECT_EQ(trend["has_chart"], true);
  EXPECT_EQ(trend["has_incomplete"], true);
  ASSERT_EQ(trend["incomplete"].size(), 1u);
  EXPECT_EQ(trend["incomplete"][0]["value"], 80);
  EXPECT_EQ(trend["counted_points"], "");
  EXPECT_TRUE(has(res->body, "class=\"incomplete-mark\""));
}

// --- A whole estate in the shapes of a server generation ---

TEST(SimulatorShape58, LicenseReportedCountsAndTheIpPage) {
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 3, .hosts = 120, .licensed_ips = 300, .shape = "5.8"}));
  sc.use_as_server();
  const twtest::ScFixture estate = sc.fixture();
  json state = {{"total_ips", twtest::counted_ips(estate)},
                {"active_ips", std::stoll(estate.status["activeIPs"].get<std::string>())}};
  twtest::AppHarness app;

  ASSERT_EQ(app.get("/license")->status, 200);
  json ctx = app.last_context("license.html");
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  EXPECT_EQ(fact(ctx, "Licensed IPs (as reported)")["missing"], true);
  EXPECT_EQ(fact(ctx, "Tenable.sc version")["text"], "5.8.0");
  EXPECT_EQ(ctx["licensed_number"], 300);
  EXPECT_EQ(ctx["licensed_from_status"], true);
  EXPECT_EQ(ctx["server_active_ips"], state["active_ips"]);
  EXPECT_EQ(ctx["repo_count_sc"], state["total_ips"]);

  // Reported counts come from typeFields: only repository 2 reports 0.
  ASSERT_EQ(app.get("/repos")->status, 200);
  json repos = app.last_context("repos.html")["repo_rows"];
  ASSERT_EQ(repos.size(), 3u);
  // Checks both directions at once: repository 2 must show 0, and the other two must show more
  // than 0.
  for (const auto& r : repos) EXPECT_EQ(r["ip_count"].get<long long>() > 0, r["id"] != 2) << r;

  // Asks the server directly, with the stored credentials, for one address of repository 1, so the
  // page is opened for a host that exists in the generated estate.
  tallywick::sc::TenableScClient client(*tallywick::sc::creds::load());
  auto seq = client.list_ips_in_repo(1, 1, 1);
  auto row = seq.next();
  ASSERT_TRUE(row);
  auto res = app.get("/repos/1/ip/" + row->ip);
  ASSERT_EQ(res->status, 200);
  json ip = app.last_context("ip_detail.html");
  ASSERT_TRUE(ip["error"].is_null()) << ip["error"];
  EXPECT_EQ(ip["info"]["last_seen_from"], "lastScan");
  EXPECT_GT(ip["info"]["last_seen"].get<long long>(), 0);
  for (const auto& g : ip["group_rows"]) EXPECT_EQ(g["has_scan_id"], false);
  EXPECT_TRUE(has(res->body, "scan not named by the server"));
}

TEST(SimulatorFailingCount, LicenseDashboardAndReclaimSayAtLeast) {
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 3, .hosts = 100}));
  // Repository 2 of the generated estate is the one that appears as "DMZ", so the pages are
  // expected to name it beside the lower bound.
  sc.fail_count(2);
  sc.use_as_server();
  twtest::AppHarness app;
  for (const char* path : {"/license", "/", "/reclaim"}) {
    SCOPED_TRACE(path);
    auto res = app.get(path);
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(has(res->body, "at least"));
    EXPECT_TRUE(has(res->body, "DMZ"));
    EXPECT_FALSE(has(res->body, "data-figure=\"headroom\""));
    EXPECT_FALSE(has(res->body, "data-figure=\"percent\""));
  }
}

}  // namespace
