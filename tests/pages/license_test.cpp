// Licence page (/license): licence facts beside the IPs the server counts.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "support/test_env.h"
#include "tallywick/json_text.h"
#include "tallywick/sc/creds.h"

namespace {

using nlohmann::json;
using twtest::ScRequest;
using twtest::ScReply;
using twtest::repo_row;
using twtest::sc_ok;
using twtest::sc_status;

// A server whose system record is `system` (the whole reply envelope member
// `response`) and whose repositories 1..n count as `counts` says; a missing
// count answers 500.
twtest::ScStandin::Answer estate(json system, std::map<long long, long long> counts, int repos) {
  return [=](const ScRequest& c) -> ScReply {
    if (c.path == "/rest/system") return sc_ok(system);
    if (c.path == "/rest/repository") {
      json list = json::array();
      for (int i = 1; i <= repos; ++i) list.push_back(repo_row(i, "repo " + std::to_string(i), 1));
      return sc_ok(list);
    }
    if (c.is_count()) {
      // The request names its repository through its filter. A repository mapped to 0 answers a
      // genuine zero, while one left out of the map answers 500, so a test chooses between "empty"
      // and "failed" by leaving the entry out.
      auto it = counts.find(c.filter_repo());
      if (it == counts.end()) return sc_status(500, "no count");
      // The total goes out as text, "120" rather than 120, so the page has to convert it before
      // adding.
      return sc_ok({{"totalRecords", std::to_string(it->second)}});
    }
    // This also catches `/rest/status`, so a page served by this estate has no server-side active
    // count: `status_read` is false and `server_active_ips` is null in the audit record.
    return sc_status(404, "unexpected");
  };
}

// The JSON type as written: integers are integers whatever their signedness.
// The licence facts as the page's table shows them: label to text.
json fact_texts(const json& ctx) {
  // Keying by label drops the row order, so comparisons built on this check labels and texts but
  // not their sequence. A context without `facts` gives an empty object instead of an exception.
  json out = json::object();
  for (const auto& row : ctx.value("facts", json::array())) out[row["label"].get<std::string>()] = row["text"];
  return out;
}

std::string kind(const json& v) { return v.is_number_integer() ? "integer" : v.type_name(); }

// The timestamp differs on each run, so it is only checked for being text and then removed, which
// leaves a record that can be compared whole. The parameter is a copy, so the caller's record
// keeps its `ts`.
json without_ts(json rec) {
  EXPECT_TRUE(rec["ts"].is_string());
  rec.erase("ts");
  return rec;
}

TEST(LicensePage, WithoutSettingsRedirects) {
  twtest::TempHome home;
  twtest::AppHarness app;
  auto res = app.get("/license");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/settings");
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

// Follows one page view through the template context, the HTML, the requests sent and the audit
// record, with one of three counts failing. A failed count must not fail the page, but it turns
// the sum into a lower bound, and the figures that need a full count must disappear.
TEST(LicensePage, SumsTheCountsThatSucceed) {
  twtest::TempHome home;
  json system = {{"version", "6.4.5"}, {"buildID", "202405"}, {"licenseMode", "ip"}, {"licensedIPs", 100},
                 {"activationCode", "XXXX-TEST"}, {"expiration", "1798761600"}};
  // Three repositories: 120, 0 and a count that fails.
  twtest::ScStandin sc(estate(system, {{1, 120}, {2, 0}}, 3));
  // The tests that expect a 200 do this before they start the app; the one that leaves it out is
  // redirected to the settings.
  sc.use_as_server();
  twtest::AppHarness app;

  auto res = app.get("/license");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("license.html");
  EXPECT_TRUE(ctx["error"].is_null());
  // 120 + 0, with the failed third repository adding nothing.
  EXPECT_EQ(ctx["repo_count_sc"], 120);
  // Counts the repositories listed, not those counted successfully, so the failed one is included.
  EXPECT_EQ(ctx["repo_n"], 3);
  // The facts are display texts: the number 100 from the server becomes "100", and the expiry
  // stays the epoch text that was sent.
  EXPECT_EQ(fact_texts(ctx), json({{"Tenable.sc version", "6.4.5"},
                                   {"Build", "202405"},
                                   {"Licence mode", "ip"},
                                   {"Licensed IPs (as reported)", "100"},
                                   {"Activation code", "XXXX-TEST"},
                                   {"Expires", "1798761600"}}));
  EXPECT_EQ(ctx["has_entitlements"], false);
  // Parsing the text back proves that no field was lost or changed; the exact comparison after it
  // fixes the sorted keys and the two-space indent.
  EXPECT_EQ(json::parse(ctx["raw"].get<std::string>()), system);
  EXPECT_EQ(ctx["raw"],
            "{\n  \"activationCode\": \"XXXX-TEST\",\n  \"buildID\": \"202405\",\n  \"expiration\": \"1798761600\",\n"
            "  \"licenseMode\": \"ip\",\n  \"licensedIPs\": 100,\n  \"version\": \"6.4.5\"\n}");
  // Licence facts and the status record first, then the listing, then one count per repository in order.
  EXPECT_EQ(sc.summaries(), (std::vector<std::string>{"GET /rest/system", "GET /rest/status", "GET /rest/repository",
                                                      "count 1", "count 2", "count 3"}));

  // The status record could not be read (404 here): said so, and the page goes on.
  EXPECT_EQ(ctx["status_read"], false);
  EXPECT_NE(res->body.find("id=\"status-unread\""), std::string::npos);

  auto records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 1u);
  // The whole record is compared, so an added or dropped key fails here too. The failed repository
  // is logged by id and name only; its error text goes to the page context, not to the log.
  EXPECT_EQ(without_ts(records[0]),
            json({{"action", "license_view"}, {"actual_ips_seen", 120}, {"licensed_ips", 100},
                  {"licensed_ips_source", "system"}, {"server_active_ips", nullptr}, {"count_incomplete", true},
                  {"count_failed_repos", json::array({{{"id", 3}, {"name", "repo 3"}}})}}));

  // 120 counted against 100 licensed with one count failed: over by at least 20,
  // the failing repository named with its error, and no bar, headroom or percentage.
  EXPECT_EQ(ctx["over_licence"], true);
  // 120 counted less 100 licensed. Whatever repository 3 holds could only raise it, hence "at
  // least 20" in the HTML.
  EXPECT_EQ(ctx["over_by"], 20);
  EXPECT_EQ(ctx["count_incomplete"], true);
  // The error text joins the HTTP status, the endpoint without its `/rest/` prefix and the reply
  // body.
  EXPECT_EQ(ctx["count_failures"], json::array({{{"id", 3},
                                                 {"name", "repo 3"},
                                                 {"error", "HTTP 500 from analysis: no count"},
                                                 {"error_more_html", "<span class=\"error-more\" data-cause=\"other\"></span>"}}}));
  // `npos` means the text is absent. Bar, headroom and percentage would each present a partial sum
  // as if it were complete.
  EXPECT_EQ(res->body.find("<svg class=\"bar licence-bar\""), std::string::npos);
  EXPECT_EQ(res->body.find("data-figure=\"headroom\""), std::string::npos);
  EXPECT_EQ(res->body.find("data-figure=\"percent\""), std::string::npos);
  EXPECT_NE(res->body.find("data-figure=\"over\">at least 20<"), std::string::npos);
  // Over the licence, the way on leads to the breakdown and Reclaim before the analysis pages.
  const auto way = res->body.find("id=\"way-there\"");
  // This has to stop the test, because the searches below start from this offset. Starting there
  // keeps links earlier in the page from satisfying the order check.
  ASSERT_NE(way, std::string::npos);
  EXPECT_LT(res->body.find("href=\"/breakdown\"", way), res->body.find("href=\"/reclaim\"", way));
  EXPECT_LT(res->body.find("href=\"/reclaim\"", way), res->body.find("href=\"/stale\"", way));
  EXPECT_NE(res->body.find("repo 3"), std::string::npos);
  EXPECT_NE(res->body.find("<details"), std::string::npos);
}

// The licensed figure lives in two forms: the value as the server sent it, which is displayed and
// logged with its type intact, and a number parsed from it for the comparison. The cases cover
// where the two part ways.
TEST(LicensePage, LicensedIpsKeepTheirJsonType) {
  struct Case {
    const char* what;
    json system;
    json licensed;             // in lic and in the audit record
    bool has_number;
    // Compared only when `has_number` is set; the zeros in the other cases are fillers.
    long long number;
    bool over;
  };
  // The two repositories add up to 300 in each case. So 500 is not exceeded, 256 and 299 are, and
  // exactly 300 is not, because over means strictly more. " 299 " is trimmed for the number but
  // keeps its spaces in the log. Without a usable number the page cannot claim an overrun, so
  // `over` is false.
  const std::vector<Case> cases = {
      {"a number", {{"licensedIPs", 500}}, 500, true, 500, false},
      {"a numeric text", {{"licensedIPs", "256"}}, "256", true, 256, true},
      {"from the licence object", {{"license", {{"ips", 300}}}}, 300, true, 300, false},
      {"missing", {{"version", "6.4.5"}}, nullptr, false, 0, false},
      {"not a number", {{"licensedIPs", "unlimited"}}, "unlimited", false, 0, false},
      {"fewer than counted", {{"licensedIPs", " 299 "}}, " 299 ", true, 299, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh home per case keeps the audit log to the single record expected below.
    twtest::TempHome home;
    twtest::ScStandin sc(estate(c.system, {{1, 200}, {2, 100}}, 2));
    sc.use_as_server();
    twtest::AppHarness app;

    auto res = app.get("/license");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    json ctx = app.last_context("license.html");
    // A missing value is flagged, which keeps it apart from one that is present but not numeric,
    // such as "unlimited".
    EXPECT_EQ(ctx["licensed_display"]["missing"], c.licensed.is_null());
    if (!c.licensed.is_null()) {
      EXPECT_EQ(ctx["licensed_display"]["text"], tallywick::json_as_text(c.licensed));
    }
    EXPECT_EQ(ctx["licensed_ips_reported"], !c.licensed.is_null());
    EXPECT_EQ(ctx["repo_count_sc"], 300);
    EXPECT_EQ(ctx["has_licensed_number"], c.has_number);
    if (c.has_number) {
      EXPECT_EQ(ctx["licensed_number"], c.number);
    }
    EXPECT_EQ(ctx["over_licence"], c.over);

    auto records = twtest::audit_records(home);
    ASSERT_EQ(records.size(), 1u);
    // Must come before the lookup: `operator[]` on a non-const json object inserts null for an
    // absent key, so in the "missing" case a forgotten key would pass for a logged null.
    ASSERT_TRUE(records[0].contains("licensed_ips"));
    EXPECT_EQ(records[0]["licensed_ips"], c.licensed);
    // Equality alone accepts 500.0 for 500, so the type is compared as well.
    EXPECT_EQ(kind(records[0]["licensed_ips"]), kind(c.licensed));
    EXPECT_EQ(records[0]["actual_ips_seen"], 300);
  }
}

TEST(LicensePage, RawRecordText) {
  struct Case {
    const char* what;
    json response;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"response null", nullptr, "{}"},
      {"response empty", json::object(), "{}"},
      {"nested, sorted, escaped",
       {{"zeta", {{"b", json::array()}, {"a", json::array({1, "x"})}}}, {"Name", "Caf\u00e9 \U0001F600"}, {"empty", json::object()}},
       "{\n  \"Name\": \"Caf\\u00e9 \\ud83d\\ude00\",\n  \"empty\": {},\n  \"zeta\": {\n    \"a\": [\n      1,\n"
       "      \"x\"\n    ],\n    \"b\": []\n  }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    twtest::TempHome home;
    // With no repositories there is nothing to count, so the sum of 0 is complete and
    // `count_incomplete` is false, unlike a 0 left over from failed counts.
    twtest::ScStandin sc(estate(c.response, {}, 0));
    sc.use_as_server();
    twtest::AppHarness app;
    ASSERT_EQ(app.get("/license")->status, 200);
    json ctx = app.last_context("license.html");
    EXPECT_EQ(ctx["raw"], c.raw);
    EXPECT_EQ(ctx["repo_count_sc"], 0);
    EXPECT_EQ(ctx["repo_n"], 0);
    auto records = twtest::audit_records(home);
    ASSERT_EQ(records.size(), 1u);
    // Neither null, an empty object nor the unrelated fields hold a licensed figure, so both the
    // value and its source are logged as null, with the keys still present.
    EXPECT_EQ(without_ts(records[0]),
              json({{"action", "license_view"}, {"actual_ips_seen", 0}, {"licensed_ips", nullptr},
                    {"licensed_ips_source", nullptr}, {"server_active_ips", nullptr}, {"count_incomplete", false},
                    {"count_failed_repos", json::array()}}));
  }
}

// The system record and the repository listing are essential: if either fails, the page shows the
// error, makes no further request and logs nothing. The status record is not, since `estate`
// answers it with 404 in the second case and the listing is still requested.
TEST(LicensePage, FailuresStopAtTheFailingCall) {
  struct Case {
    const char* what;
    std::string failing_path;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"licence facts fail", "/rest/system", {"GET /rest/system"}},
      {"listing fails after the facts", "/rest/repository", {"GET /rest/system", "GET /rest/status", "GET /rest/repository"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    twtest::TempHome home;
    auto ok = estate({{"licensedIPs", 10}}, {{1, 5}}, 1);
    // The handler holds references to `c` and `ok`. That works because `sc` is declared after both
    // and is therefore destroyed before them.
    twtest::ScStandin sc([&](const ScRequest& call) {
      // The body is longer than the page will repeat: of these 1000 characters, 300 are expected
      // in the error below.
      return call.path == c.failing_path ? sc_status(502, std::string(1000, 'x')) : ok(call);
    });
    sc.use_as_server();
    twtest::AppHarness app;

    auto res = app.get("/license");
    ASSERT_EQ(res->status, 200);
    json ctx = app.last_context("license.html");
    // Drops the six characters of "/rest/", so "/rest/system" becomes "system", the form used in
    // the error.
    std::string path = c.failing_path.substr(6);
    if (path == "repository") path = "repository?fields=id,name,description,type,ipCount,lastSyncTime";
    EXPECT_EQ(ctx["error"], "HTTP 502 from " + path + ": " + std::string(300, 'x'));
    // On failure the key is absent altogether rather than an empty list, while `raw` is present
    // and null.
    EXPECT_FALSE(ctx.contains("facts"));
    EXPECT_TRUE(ctx["raw"].is_null());
    EXPECT_EQ(ctx["repo_count_sc"], 0);
    EXPECT_EQ(ctx["repo_n"], 0);
    EXPECT_EQ(sc.summaries(), c.calls);
    // A view that showed no figures must not leave a reading behind, or the trend chart would plot
    // its 0 as a count.
    EXPECT_TRUE(twtest::audit_records(home).empty());
    EXPECT_NE(res->body.find("class=\"alert error\""), std::string::npos);
  }
}

TEST(LicensePage, AgainstTheSimulator) {
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 3, .hosts = 200, .licensed_ips = 500}));
  sc.use_as_server();
  const twtest::ScFixture estate = sc.fixture();
  // The expected figures come from the fixture itself rather than from literals. `activeIPs` is
  // text there and needs converting, because the page logs it as a number.
  json state = {{"total_ips", twtest::counted_ips(estate)},
                {"active_ips", std::stoll(estate.status["activeIPs"].get<std::string>())}};
  twtest::AppHarness app;

  auto res = app.get("/license");
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("license.html");
  ASSERT_TRUE(ctx["error"].is_null());
  EXPECT_EQ(ctx["repo_count_sc"], state["total_ips"]);
  EXPECT_EQ(ctx["repo_n"], 3);
  EXPECT_EQ(fact_texts(ctx)["Licensed IPs (as reported)"], "500");  // the server sends a text
  EXPECT_EQ(ctx["licensed_number"], 500);
  // Holds only while the fixture counts more than 500 addresses; changing its size or the licensed
  // number can turn this round.
  EXPECT_EQ(ctx["over_licence"], true);
  // The raw text is the whole system record, sorted and indented.
  json raw = json::parse(ctx["raw"].get<std::string>());
  EXPECT_EQ(raw["licensedIPs"], "500");
  // `rfind` with position 0 can match only at the very start, so this is a prefix test: "ACAS" has
  // to be the first key in sorted order.
  EXPECT_EQ(ctx["raw"].get<std::string>().rfind("{\n  \"ACAS\": ", 0), 0u);
  EXPECT_NE(res->body.find("class=\"figure"), std::string::npos);
  auto records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 1u);
  // The licensed figure is logged as the text "500" although the page also works out the number
  // 500 from it.
  EXPECT_EQ(without_ts(records[0]),
            json({{"action", "license_view"}, {"actual_ips_seen", state["total_ips"]}, {"licensed_ips", "500"},
                  {"licensed_ips_source", "system"}, {"server_active_ips", state["active_ips"]},
                  {"count_incomplete", false}, {"count_failed_repos", json::array()}}));
  // The server's own count beside the sum; the full count gives headroom or the overrun as figures.
  EXPECT_EQ(ctx["server_active_ips"], state["active_ips"]);
  EXPECT_NE(res->body.find("id=\"server-count-note\""), std::string::npos);
  EXPECT_NE(res->body.find("data-figure=\"percent\""), std::string::npos);
}

TEST(LicensePage, EveryCountFailingAgainstTheSimulator) {
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 3, .hosts = 50}));
  // Replaces the simulator's answer for the count requests alone, so the licence facts and the
  // listing still succeed.
  sc.answer("POST", "/rest/analysis", ScReply{500, std::string(1000, 'x'), "text/plain"});
  sc.use_as_server();
  twtest::AppHarness app;

  ASSERT_EQ(app.get("/license")->status, 200);
  json ctx = app.last_context("license.html");
  EXPECT_TRUE(ctx["error"].is_null());
  EXPECT_EQ(ctx["repo_count_sc"], 0);
  EXPECT_EQ(ctx["repo_n"], 3);
  EXPECT_EQ(ctx["count_failures"].size(), 3u);
  // With no count read, 0 means unknown rather than unused; headroom or a percentage would show
  // the licence as entirely free.
  EXPECT_EQ(ctx["show_headroom"], false);
  EXPECT_EQ(ctx["show_percent"], false);
  json record = twtest::audit_records(home).at(0);
  EXPECT_EQ(record["actual_ips_seen"], 0);
  EXPECT_EQ(record["count_incomplete"], true);
  EXPECT_EQ(record["count_failed_repos"].size(), 3u);
}

}  // namespace

namespace {

// A log of `n` earlier licence readings an hour apart, with damaged lines among them.
std::string earlier_readings(int n) {
  std::string log;
  for (int i = 0; i < n; ++i) {
    // Hourly steps from 2026-01-01 00:00 UTC. Reading `i` can be located from its timestamp alone,
    // which the `first_ts` check further down relies on.
    std::time_t t = 1767225600 + i * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char ts[40];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    // The count cycles from 90 to 109, so the line keeps crossing the licensed 100.
    log += "{\"action\": \"license_view\", \"actual_ips_seen\": " + std::to_string(90 + i % 20) +
           ", \"licensed_ips\": 100, \"ts\": \"" + ts + "\"}\n";
    // Adds two bad lines after readings 0, 500, 1000 and so on: one of unfinished JSON, one of
    // bytes that are not valid UTF-8. They must be passed over without ending the read or adding
    // to the record count.
    if (i % 500 == 0) log += "{\"action\": \"license_view\", broken\n\xff\xfe\n";
  }
  return log;
}

}  // namespace

TEST(LicensePage, TrendChartFromTheAuditLog) {
  twtest::TempHome home;
  twtest::ScStandin sc(estate({{"licensedIPs", 100}}, {{1, 95}}, 1));
  sc.use_as_server();
  std::filesystem::create_directories(home.data_dir());
  twtest::write_file(home.data_dir() / "audit.jsonl", earlier_readings(3000));
  twtest::AppHarness app;

  auto res = app.get("/license");
  ASSERT_EQ(res->status, 200);
  json trend = app.last_context("license.html")["trend"];
  EXPECT_EQ(trend["has_chart"], true);
  EXPECT_EQ(trend["records"], 3001);  // the earlier readings and this view's own
  EXPECT_EQ(trend["has_licensed"], true);
  EXPECT_TRUE(trend["dots"].empty());
  std::string points = trend["counted_points"];
  // Unthinned, 3001 points separated by spaces would hold 3000 of them, more than the 2880 allowed
  // here, so this passes only if the line was reduced.
  EXPECT_LT(std::count(points.begin(), points.end(), ' '), 4 * 720);
  EXPECT_NE(res->body.find("<svg class=\"trend-chart\""), std::string::npos);
  EXPECT_NE(res->body.find("<polyline class=\"counted\" points=\"" + points + "\"/>"), std::string::npos);
  EXPECT_EQ(res->body.find("No history yet"), std::string::npos);
}

TEST(LicensePage, ALongLogChartsItsNewestReadingsAndSaysSo) {
  twtest::TempHome home;
  twtest::ScStandin sc(estate({{"licensedIPs", 100}}, {{1, 95}}, 1));
  sc.use_as_server();
  std::filesystem::create_directories(home.data_dir());
  twtest::write_file(home.data_dir() / "audit.jsonl", earlier_readings(7000));
  twtest::AppHarness app;

  auto res = app.get("/license");
  ASSERT_EQ(res->status, 200);
  json trend = app.last_context("license.html")["trend"];
  EXPECT_EQ(trend["records"], 5000);  // this view's own and the 4 999 before it
  EXPECT_EQ(trend["whole_log"], false);
  // 7000 earlier readings and this one make 7001. Keeping 5000 leaves out the oldest 2001, indexes
  // 0 to 2000, so the chart starts at reading 2001.
  EXPECT_EQ(trend["first_ts"], 1767225600 + 2001 * 3600);
  EXPECT_NE(res->body.find("the newest part of the log only"), std::string::npos);

  // A log that fits is drawn whole, without the note.
  twtest::write_file(home.data_dir() / "audit.jsonl", earlier_readings(10));
  // The file was replaced under the running app, so 10 + 1 records show that the log is read
  // afresh for the request and not kept from the first view.
  res = app.get("/license");
  trend = app.last_context("license.html")["trend"];
  EXPECT_EQ(trend["records"], 11);
  EXPECT_EQ(trend["whole_log"], true);
  EXPECT_EQ(res->body.find("the newest part of the log only"), std::string::npos);
}

TEST(LicensePage, NoReadableHistoryGivesANote) {
  twtest::TempHome home;
  twtest::ScStandin sc(estate({{"licensedIPs", 100}}, {{1, 95}}, 1));
  sc.use_as_server();
  // The log cannot be written or read: there is no reading at all.
  std::filesystem::create_directories(home.data_dir() / "audit.jsonl");
  // The log's own name is now a directory, so it cannot be opened as a file. The page must still
  // answer 200, with the note in place of the chart.
  twtest::AppHarness app;

  auto res = app.get("/license");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(app.last_context("license.html")["trend"]["has_chart"], false);
  EXPECT_NE(res->body.find("No history yet"), std::string::npos);
  EXPECT_EQ(res->body.find("<svg class=\"trend-chart\""), std::string::npos);
}

TEST(LicensePage, EntitlementTimesReadAsDates) {
  twtest::TempHome home;
  json system = {{"licensedIPs", 100},
                 {"entitlements", json::array({{{"name", "Nessus"}, {"status", "valid"}, {"expirationDate", "1798761600"}},
                                               {{"name", "LCE"}, {"status", "valid"}, {"description", "500 hosts"}}})}};
  twtest::ScStandin sc(estate(system, {{1, 95}}, 1));
  sc.use_as_server();
  twtest::AppHarness app;
  auto res = app.get("/license");
  ASSERT_EQ(res->status, 200);
  // The detail column takes whatever the entitlement offers: the expiry for the first row, the
  // description for the second. Only the former may be formatted as a date.
  json rows = app.last_context("license.html")["entitlement_rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["detail_is_time"], true);
  EXPECT_EQ(rows[1]["detail_is_time"], false);
  // The date, with the value as the server sent it beside it.
  EXPECT_NE(res->body.find("2027-01-01 00:00 UTC <span class=\"muted small\">(<bdi>1798761600</bdi>)</span>"), std::string::npos);
  EXPECT_NE(res->body.find("<td><bdi>500 hosts</bdi></td>"), std::string::npos);
}
