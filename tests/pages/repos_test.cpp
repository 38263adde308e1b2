// Repository overview (/repos) and one repository's IP list (/repos/<id>).
#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "support/test_env.h"
#include "tallywick/json_text.h"
#include "tallywick/sc/creds.h"
#include "tallywick/web/render.h"

namespace {

using nlohmann::json;
using twtest::ScRequest;
using twtest::ScReply;
using twtest::repo_row;
using twtest::sc_ok;
using twtest::sc_status;

// A listed repository as the overview's row shows it, without the row's own figures.
json listed_repo(json row) {
  // The row is taken by value, so erasing here leaves the caller's context whole. Erasing a
  // missing key does nothing. What remains is compared exactly by the ranking test, so a new
  // derived column on the row must be added to this list or that comparison fails.
  for (const char* k : {"rank", "has_sync", "actual", "difference", "differs", "under_reported", "ip_count_reported"})
    row.erase(k);
  return row;
}

// Counted IPs per repository id (as text), as the overview's rows show them.
json actual_counts(const json& ctx) {
  // Starting from an object rather than a default value matters for an empty page: a default json
  // is null, and null does not equal the `json::object()` that the empty-server test expects.
  json out = json::object();
  // JSON object keys are text, hence the conversion of the id. A context without `repo_rows`
  // counts as having no rows. The result carries no ranking, so the row order has to be checked
  // separately, through `names_of`.
  for (const auto& row : ctx.value("repo_rows", json::array())) out[std::to_string(row["id"].get<long long>())] = row["actual"];
  return out;
}

// Keeps the order of the rows, which is what makes it fit for checking the ranking. A row without
// a text `name` makes `get` throw and fails the test.
std::vector<std::string> names_of(const json& repos) {
  std::vector<std::string> out;
  for (const auto& r : repos) out.push_back(r["name"].get<std::string>());
  return out;
}

// One sumip result row for address number `n` of a repository.
json ip_result(long long n) {
  // The address is derived from `n` in base 256: 2499 is 9 * 256 + 195, so it becomes 10.0.9.195.
  // Addresses are distinct for n from 0 to 65535. The figures are given as text, and
  // `lastUnauthRun` drops by one second per row, so row 0 is the most recently seen. With
  // `lastAuthRun` empty, the unauthenticated time is the one usable date.
  return {{"ip", "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256)},
          {"netbiosName", "WS" + std::to_string(n)},
          {"dnsName", "ws" + std::to_string(n) + ".corp.example"},
          {"macAddress", "00:11:22:33:44:55"},
          {"osCPE", "cpe:/o:microsoft:windows_10"},
          {"lastAuthRun", ""},
          {"lastUnauthRun", std::to_string(1767225600 - n)},
          {"score", "12"},
          {"severityCritical", "1"},
          {"severityHigh", "0"},
          {"severityMedium", "2"},
          {"severityLow", "0"},
          {"severityInfo", "9"}};
}

// A server holding `total` addresses in repository `repo_id`, answering the
// enumeration by its windows; the page starting at `fail_offset` answers 500.
ScReply ip_pages(const ScRequest& c, long long total, long long fail_offset = -1) {
  // The comparison is with the start of a window, so `fail_offset` has to be a multiple of the
  // page size to have an effect: with windows of 1000, 2000 fails the third page. The default of
  // -1 is for callers that want no page to fail.
  if (c.start_offset() == fail_offset) return sc_status(500, "page failed");
  json results = json::array();
  // The window is half open and clipped to the total. With 2500 addresses, the window from 2000 to
  // 3000 yields 500 rows, and a window starting at or beyond the total yields none.
  for (long long i = c.start_offset(); i < std::min(c.end_offset(), total); ++i) results.push_back(ip_result(i));
  // `totalRecords` states the whole repository and not this page, and is sent as text while
  // `returnedRecords` is a number. The reader has to cope with both forms.
  return sc_ok({{"totalRecords", std::to_string(total)},
                {"returnedRecords", results.size()},
                {"startOffset", std::to_string(c.start_offset())},
                {"endOffset", std::to_string(c.end_offset())},
                {"results", results}});
}

// ------------------------------------------------------------ overview

TEST(ReposPage, WithoutSettingsRedirectsAndSendsNothing) {
  // The temporary home is declared before the harness, so it is destroyed after it. No server is
  // configured in it, which is the condition this test is about.
  twtest::TempHome home;
  twtest::AppHarness app;
  for (const char* path : {"/repos", "/repos/7"}) {
    auto res = app.get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 302) << path;
    EXPECT_EQ(res->get_header_value("Location"), "/settings") << path;
  }
  // Reaching the settings redirect must not count as having viewed a listing, so the log stays
  // empty for both paths.
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

// Expected ranking: foxtrot with 900, then charlie and delta with 5 each, then alpha, bravo and
// echo with 0. Ties keep the server's order, and bravo, whose count fails, is ranked as 0 rather
// than dropped or moved to the end.
TEST(ReposPage, RanksByCountedIpsStablyWithAFailingCount) {
  twtest::TempHome home;
  // Counted: 10 → 0, 11 → count fails (500), 12 → 5, 13 → 5, 14 → 0, 15 → 900 while it reports 0.
  const std::map<long long, long long> counts = {{10, 0}, {12, 5}, {13, 5}, {14, 0}, {15, 900}};
  twtest::ScStandin sc([&](const ScRequest& c) {
    if (c.path == "/rest/repository")
      return sc_ok(json::array({repo_row(10, "alpha", 40), repo_row(11, "bravo", 7), repo_row(12, "charlie", 5),
                                repo_row(13, "delta", 3), repo_row(14, "echo", 0), repo_row(15, "foxtrot", 0)}));
    if (c.is_count()) {
      // This has to come before the lookup below: 11 is absent from `counts`, and `at` would throw
      // instead of giving the page a server failure to handle.
      if (c.filter_repo() == 11) return sc_status(500, "count failed");
      return sc_ok({{"totalRecords", std::to_string(counts.at(c.filter_repo()))}, {"results", json::array()}});
    }
    return sc_status(404, "unexpected");
  });
  sc.use_as_server();
  twtest::AppHarness app;

  auto res = app.get("/repos");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("repos.html");
  EXPECT_TRUE(ctx["error"].is_null());
  EXPECT_EQ(names_of(ctx["repo_rows"]),
            (std::vector<std::string>{"foxtrot", "charlie", "delta", "alpha", "bravo", "echo"}));
  // foxtrot reports 0 addresses while 900 are counted, so this row shows that `ip_count` stays the
  // server's reported figure and is not overwritten by the count that decides the rank.
  EXPECT_EQ(listed_repo(ctx["repo_rows"][0]), json({{"id", 15}, {"name", "foxtrot"}, {"description", ""}, {"type", "Local"},
                                   {"ip_count", 0}, {"last_sync", "1767225600"}, {"is_local", true}}));
  // The failed count for 11 appears as 0 here, the same as the true zeros of 10 and 14. What tells
  // them apart is the `count_failed_repos` entry in the audit record.
  EXPECT_EQ(actual_counts(ctx), json({{"10", 0}, {"11", 0}, {"12", 5}, {"13", 5}, {"14", 0}, {"15", 900}}));
  // The sum of the reported figures, 40 + 7 + 5 + 3 + 0 + 0. It includes bravo's 7, since a failed
  // count does not affect what the listing reported.
  EXPECT_EQ(ctx["total_ips"], 55);
  // The sum of the counts that succeeded, 0 + 5 + 5 + 0 + 900. bravo adds nothing, so the real
  // total may be higher.
  EXPECT_EQ(ctx["total_actual"], 910);

  // One listing, then one count per repository in the server's order.
  EXPECT_EQ(sc.summaries(), (std::vector<std::string>{"GET /rest/repository", "count 10", "count 11", "count 12",
                                                      "count 13", "count 14", "count 15"}));

  auto records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 1u);
  json rec = records[0];
  // The time differs from run to run, so its type is checked and the field is then removed. The
  // rest of the record can then be compared as a whole, which also catches fields that were not
  // expected.
  ASSERT_TRUE(rec["ts"].is_string());
  rec.erase("ts");
  // The failed count makes the total a lower bound, recorded as such for the trend.
  EXPECT_EQ(rec, json({{"action", "list_repos"}, {"count", 6}, {"total_ips_actual", 910}, {"total_ips_sc", 55},
                       {"count_incomplete", true}, {"count_failed_repos", json::array({{{"id", 11}, {"name", "bravo"}}})}}));
  // The page has to state the same reservation as the record: with one count missing, 910 may not
  // be shown as an exact total.
  EXPECT_NE(res->body.find("at least 910"), std::string::npos);
  // Equality between json numbers compares values, so 6 and 6.0 would both pass the comparison
  // above. This line pins that the count is written as an integer.
  EXPECT_TRUE(rec["count"].is_number_integer());

  // The page links each repository to its IP list and shows grouped figures.
  EXPECT_NE(res->body.find("href=\"/repos/15\""), std::string::npos);
  EXPECT_NE(res->body.find("910"), std::string::npos);
}

// A listing row without a count (agent and universal repositories state
// uuidCount instead): "not reported", never 0, and the reported total is a
// lower bound.
TEST(ReposPage, ACountTheServerDoesNotReportIsNotZero) {
  twtest::TempHome home;
  twtest::ScStandin sc([&](const ScRequest& c) {
    if (c.path == "/rest/repository") {
      // The row leaves out `ipCount` altogether instead of giving it as 0 or empty. Its type is
      // still Local, so the page has to notice the missing figure itself and cannot rely on the
      // type.
      json agents = {{"id", "2"}, {"name", "Agents"}, {"type", "Local"}, {"dataFormat", "agent"}, {"uuidCount", "40"}};
      return sc_ok(json::array({repo_row(1, "LAN", 30), agents}));
    }
    if (c.is_count()) return sc_ok({{"totalRecords", c.filter_repo() == 1 ? "30" : "40"}, {"results", json::array()}});
    return sc_status(404, "unexpected");
  });
  sc.use_as_server();
  twtest::AppHarness app;
  auto res = app.get("/repos");
  ASSERT_TRUE(res);
  json ctx = app.last_context("repos.html");
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  // Agents comes first with 40 counted against LAN's 30, so a missing reported figure does not
  // influence the rank.
  EXPECT_EQ(names_of(ctx["repo_rows"]), (std::vector<std::string>{"Agents", "LAN"}));
  EXPECT_EQ(ctx["repo_rows"][0]["ip_count_reported"], false);
  // 40 addresses are counted, yet the row is not marked as differing: without a reported figure
  // there is nothing to compare with. Treating the missing figure as 0 would show a false
  // difference of 40.
  EXPECT_EQ(ctx["repo_rows"][0]["differs"], false);
  EXPECT_EQ(ctx["repo_rows"][1]["ip_count_reported"], true);
  // LAN's 30 alone. The agents' `uuidCount` of 40 is not taken as a substitute for an address
  // count, and `reported_incomplete` says that the sum leaves a repository out.
  EXPECT_EQ(ctx["total_ips"], 30);
  EXPECT_EQ(ctx["reported_incomplete"], true);
  EXPECT_NE(res->body.find("not reported"), std::string::npos);
  EXPECT_NE(res->body.find("at least 30"), std::string::npos);
  EXPECT_EQ(twtest::audit_records(home).at(0)["repos_not_reporting"], 1);
  auto csv = app.get("/repos?format=csv");
  ASSERT_TRUE(csv);
  // The columns after the type are reported, counted, difference and last sync. The empty field
  // before 40 is the missing reported figure, and the empty one after it is the difference that
  // cannot be calculated.
  EXPECT_NE(csv->body.find(",Agents,Local,,40,,"), std::string::npos) << csv->body;
}

TEST(ReposPage, EmptyServerAndFailingListing) {
  twtest::TempHome home;
  std::atomic<bool> refuse{false};
  twtest::ScStandin sc([&](const ScRequest& c) {
    // The accepted listing carries a null payload instead of an empty array. The page has to treat
    // that as a server without repositories, not as an error.
    if (c.path == "/rest/repository") return refuse ? sc_status(403, "{}") : sc_ok(nullptr);
    return sc_status(404, "unexpected");
  });
  sc.use_as_server();
  twtest::AppHarness app;

  ASSERT_EQ(app.get("/repos")->status, 200);
  json ctx = app.last_context("repos.html");
  // The default makes a missing `repo_rows` and an empty one equivalent, so the check holds
  // whichever of the two the page supplies.
  EXPECT_EQ(ctx.value("repo_rows", json::array()), json::array());
  EXPECT_EQ(ctx["total_ips"], 0);
  EXPECT_EQ(ctx["total_actual"], 0);
  EXPECT_EQ(actual_counts(ctx), json::object());
  EXPECT_TRUE(ctx["error"].is_null());
  auto records = twtest::audit_records(home);
  // A listing that succeeds but is empty is still recorded, with zeros. That is the difference
  // from the refused listing below, which adds nothing to the log.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["count"], 0);
  EXPECT_EQ(records[0]["total_ips_actual"], 0);

  refuse = true;
  auto res = app.get("/repos");
  ASSERT_EQ(res->status, 200);
  ctx = app.last_context("repos.html");
  EXPECT_EQ(ctx["error"],
            "403 Forbidden — your SC user account doesn't have the required permission for this operation. For "
            "Repos overview you need 'Repositories - View'; for IP enumeration you need 'Repository - View "
            "Vulnerabilities'.");
  // The rows and totals must be back at their empty values next to the error, so that a refusal
  // cannot be taken for a result. The status stays 200 because the error is shown inside the page.
  EXPECT_EQ(ctx.value("repo_rows", json::array()), json::array());
  EXPECT_EQ(ctx["total_ips"], 0);
  EXPECT_EQ(ctx["total_actual"], 0);
  EXPECT_EQ(actual_counts(ctx), json::object());
  EXPECT_EQ(twtest::audit_records(home).size(), 1u) << "a failed page writes no record";
  EXPECT_NE(res->body.find("class=\"alert error\""), std::string::npos);
  // No count is asked for after the listing failed.
  EXPECT_EQ(sc.summaries(), (std::vector<std::string>{"GET /rest/repository", "GET /rest/repository"}));
}

// ------------------------------------------------------------ IP list

TEST(RepoIpsPage, GathersEveryPageBeforeRendering) {
  twtest::TempHome home;
  twtest::ScStandin sc([](const ScRequest& c) {
    // Two repositories are listed, so taking the first one instead of looking up the id in the
    // path would show up in the name and id checks below.
    if (c.path == "/rest/repository") return sc_ok(json::array({repo_row(3, "other"), repo_row(7, "Branch offices", 2000)}));
    // 2500 addresses make two full windows and one of 500 rows, which covers both going on after a
    // full page and stopping at the total.
    if (c.is_ip_page() && c.filter_repo() == 7) return ip_pages(c, 2500);
    return sc_status(404, "unexpected");
  });
  sc.use_as_server();
  twtest::AppHarness app;

  // The page takes its own reading of the clock. Reading it on both sides of the request gives
  // bounds for `now_epoch` without assuming how long the request takes.
  long long before = tallywick::now_epoch();
  auto res = app.get("/repos/007");  // leading zeros name repository 7
  long long after = tallywick::now_epoch();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("ips.html");
  EXPECT_TRUE(ctx["error"].is_null());
  EXPECT_EQ(ctx["repo"]["id"], 7);
  EXPECT_EQ(ctx["repo"]["name"], "Branch offices");
  EXPECT_EQ(ctx["row_count"], 2500);
  ASSERT_EQ(ctx["ip_rows"].size(), 200u);  // the first rows as HTML, every row for the script
  // Display text is written here, beside the values it shows.
  json first = ctx["ip_rows"][0];
  // The age text depends on the moment of rendering, so it is worked out again from the page's own
  // `now_epoch` and then removed. A fresh clock reading here could fall on the other side of a
  // unit boundary and give a different text.
  EXPECT_EQ(first.value("last_seen_ago", ""), tallywick::web::format_age(1767225600, ctx["now_epoch"]));
  first.erase("last_seen_ago");
  // The row of address 0. `last_seen` is 1767225600 - 0, taken from the unauthenticated run as the
  // other is empty. A severity class is the severity's name when its count is above 0 and "zero"
  // otherwise. `total_findings` is 1 + 0 + 2 + 0 + 9 = 12 and equals the score here by coincidence
  // of the sample values.
  EXPECT_EQ(first, json({{"ip", "10.0.0.0"},
                         {"ip_path", "10.0.0.0"},
                         {"repository_id", 7},
                         {"netbios", "WS0"},
                         {"dns", "ws0.corp.example"},
                         {"macAddress", "00:11:22:33:44:55"},
                         {"os", "cpe:/o:microsoft:windows_10"},
                         {"os_name", "Microsoft Windows 10"},
                         {"last_seen", 1767225600},
                         {"last_seen_date", "2026-01-01 00:00 UTC"},
                         {"score", 12},
                         {"score_num", "12"},
                         {"cls_critical", "critical"},
                         {"n_critical_num", "1"},
                         {"cls_high", "zero"},
                         {"n_high_num", "0"},
                         {"cls_medium", "medium"},
                         {"n_medium_num", "2"},
                         {"cls_low", "zero"},
                         {"n_low_num", "0"},
                         {"cls_info", "info"},
                         {"n_info_num", "9"},
                         {"total_findings", 12},
                         {"total_findings_num", "12"}}));
  EXPECT_GE(ctx["now_epoch"].get<long long>(), before);
  EXPECT_LE(ctx["now_epoch"].get<long long>(), after);

  EXPECT_EQ(sc.summaries(),
            (std::vector<std::string>{"GET /rest/repository", "page 7 0", "page 7 1000", "page 7 2000"}));
  // The last window also spans 1000 although 500 rows remain, so the page size is constant and is
  // not cut to fit the total.
  for (const auto& c : sc.requests()) {
    if (c.is_ip_page()) {
      EXPECT_EQ(c.end_offset() - c.start_offset(), 1000);
    }
  }

  auto records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 1u);
  json rec = records[0];
  rec.erase("ts");
  EXPECT_EQ(rec, json({{"action", "list_ips"}, {"repo_id", 7}, {"repo_name", "Branch offices"}, {"rows_fetched", 2500}}));

  // Each row links to its detail page: the first rows in the HTML, the rest
  // built from the list the page carries, with the same link.
  EXPECT_NE(res->body.find("href=\"/repos/7/ip/10.0.0.0\""), std::string::npos);
  // Row 2499 lies beyond the 200 rows written as HTML, so its link must be absent from the markup.
  // The template checked next holds placeholders from which such rows get the same form of link.
  EXPECT_EQ(res->body.find("href=\"/repos/7/ip/10.0.9.195\""), std::string::npos);
  EXPECT_NE(res->body.find("<a href=\"/repos/{{repository_id}}/ip/{{ip_path}}\" dir=\"auto\">{{ip}}</a>"),
            std::string::npos);
  // The page's data is JSON text inside the context, hence the second parse. Its rows are arrays
  // read by position: index 0 is the address and index 1 the repository id, so reordering the
  // columns breaks these checks.
  json data = json::parse(ctx["ips_data"].get<std::string>());
  ASSERT_EQ(data["rows"].size(), 2500u);
  EXPECT_EQ(data["rows"][2499][0], "10.0.9.195");
  EXPECT_EQ(data["rows"][2499][1], 7);
}

TEST(RepoIpsPage, TheQuickLookStopsAtFiveThousandRows) {
  twtest::TempHome home;
  twtest::ScStandin sc([](const ScRequest& c) {
    if (c.path == "/rest/repository") return sc_ok(json::array({repo_row(4, "big")}));
    // With 100000 addresses available, reading to the end would take 100 windows of 1000. The
    // limit and not the supply is therefore what ends the enumeration.
    if (c.is_ip_page()) return ip_pages(c, 100000);
    return sc_status(404, "unexpected");
  });
  sc.use_as_server();
  twtest::AppHarness app;

  ASSERT_EQ(app.get("/repos/4?all=0")->status, 200);
  json ctx = app.last_context("ips.html");
  EXPECT_EQ(ctx["row_count"], 5000);
  // The count rules out a sixth page fetched and then thrown away: 5000 rows at 1000 a page need
  // five requests, plus one for the listing.
  EXPECT_EQ(sc.summaries().size(), 6u) << "the listing and exactly five pages";
  EXPECT_EQ(twtest::audit_records(home).at(0)["rows_fetched"], 5000);
}

TEST(RepoIpsPage, EnumerationFailingOnItsThirdPageShowsNoRows) {
  twtest::TempHome home;
  twtest::ScStandin sc([](const ScRequest& c) {
    if (c.path == "/rest/repository") return sc_ok(json::array({repo_row(7, "seven")}));
    // 10000 addresses would need ten windows. The one starting at 2000 fails, so two good pages
    // have already been read when the error comes.
    if (c.is_ip_page()) return ip_pages(c, 10000, 2000);
    return sc_status(404, "unexpected");
  });
  sc.use_as_server();
  twtest::AppHarness app;

  auto res = app.get("/repos/7");
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("ips.html");
  EXPECT_EQ(ctx["error"], "HTTP 500 from analysis: page failed");
  EXPECT_EQ(ctx.value("ip_rows", json::array()), json::array());
  EXPECT_TRUE(ctx["repo"].is_null()) << "the found repository is not shown on the error page";
  EXPECT_TRUE(ctx["now_epoch"].is_number_integer());
  // The failing window is the last request: it is not repeated, and the enumeration does not go on
  // to 3000.
  EXPECT_EQ(sc.summaries(),
            (std::vector<std::string>{"GET /rest/repository", "page 7 0", "page 7 1000", "page 7 2000"}));
  EXPECT_TRUE(twtest::audit_records(home).empty());
  EXPECT_EQ(res->body.find("10.0.0.0"), std::string::npos);
}

TEST(RepoIpsPage, UnlistedOrMalformedRepositoryIsNotFound) {
  twtest::TempHome home;
  twtest::ScStandin sc([](const ScRequest& c) {
    // 70 is listed on purpose next to 3: a comparison by leading text would let it match the
    // requested 7.
    if (c.path == "/rest/repository") return sc_ok(json::array({repo_row(3, "three"), repo_row(70, "seventy")}));
    // Requests other than the listing get a usable address page. An enumeration started by mistake
    // would then succeed and show itself, instead of being hidden behind a server error.
    return sc_ok({{"totalRecords", "1"}, {"results", json::array({ip_result(1)})}});
  });
  sc.use_as_server();
  twtest::AppHarness app;

  auto res = app.get("/repos/7");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(sc.summaries(), (std::vector<std::string>{"GET /rest/repository"})) << "no enumeration request";

  // Paths that are no repository id never reach the server.
  for (const char* path : {"/repos/abc", "/repos/-1", "/repos/7/", "/repos/+7"}) {
    auto r = app.get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
  // Still the single listing from `/repos/7`, so the four malformed paths added no request.
  EXPECT_EQ(sc.requests().size(), 1u);
  EXPECT_TRUE(twtest::audit_records(home).empty());
  // No context exists for the template because the 404 answers did not render it, unlike a server
  // failure, which renders it with an error.
  EXPECT_TRUE(app.last_context("ips.html").is_null());
}

TEST(RepoIpsPage, FailingListingGivesTheErrorPage) {
  twtest::TempHome home;
  twtest::ScStandin sc([](const ScRequest&) { return sc_status(401, "nope"); });
  sc.use_as_server();
  twtest::AppHarness app;

  // A listing that fails leaves open whether repository 7 exists, so the answer is the page with
  // an error and status 200, not the 404 given for an id that a good listing lacks.
  ASSERT_EQ(app.get("/repos/7")->status, 200);
  json ctx = app.last_context("ips.html");
  EXPECT_EQ(ctx["error"],
            "401 Unauthorized — API key invalid or user lacks permission. Check Access Key + Secret Key in Settings.");
  EXPECT_TRUE(ctx["repo"].is_null());
  EXPECT_EQ(ctx.value("ip_rows", json::array()), json::array());
  EXPECT_EQ(sc.requests().size(), 1u);
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

TEST(RepoIpsPage, AddressesAreEncodedInDetailLinks) {
  twtest::TempHome home;
  twtest::ScStandin sc([](const ScRequest& c) {
    if (c.path == "/rest/repository") return sc_ok(json::array({repo_row(2, "v6 & friends")}));
    // The rows hold nothing but the address, so the page also has to cope with missing names,
    // dates and counts. The second value is markup, to exercise both the link encoding and the
    // text escaping.
    return sc_ok({{"totalRecords", "2"},
                  {"results", json::array({{{"ip", "fe80::1"}}, {{"ip", "<b>x</b>"}}})}});
  });
  sc.use_as_server();
  twtest::AppHarness app;

  auto res = app.get("/repos/2");
  ASSERT_EQ(res->status, 200);
  // The colons of an IPv6 address are percent-encoded. In the next check the slash becomes %2F as
  // well; left as it is, it would split the address into two path segments and the link would lead
  // elsewhere.
  EXPECT_NE(res->body.find("href=\"/repos/2/ip/fe80%3A%3A1\""), std::string::npos);
  EXPECT_NE(res->body.find("href=\"/repos/2/ip/%3Cb%3Ex%3C%2Fb%3E\""), std::string::npos);
  EXPECT_EQ(res->body.find("<b>x</b>"), std::string::npos) << "server text is escaped";
  EXPECT_NE(res->body.find("v6 &amp; friends"), std::string::npos);
}

// ------------------------------------------------------------ against a whole estate

// Per repository what the server holds now: id, the counted addresses and the
// figure the listing reports; and the total.
json estate_state(const twtest::ScStandin& sc) {
  // A local copy, so the total and the per-repository figures below come from the same state.
  // Calling this again after a deletion is needed to see its effect.
  const twtest::ScFixture f = sc.fixture();
  json state = {{"total_ips", twtest::counted_ips(f)}, {"repositories", json::array()}};
  for (const auto& r : f.repositories)
    state["repositories"].push_back({{"id", std::stoll(r.row["id"].get<std::string>())},
                                     {"ip_count", r.ips.size()},
                                     {"reported_ip_count", std::stoll(r.row["ipCount"].get<std::string>())}});
  return state;
}

TEST(ReposPage, AgainstTheSimulator) {
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 4, .sizes = {360, 340, 320, 300}})
                           .with_limited_key("lim-access", "lim-secret", {{"username", "sc.auditor"}}));
  // Deleting a scan result makes the true counts differ between repositories.
  {
    httplib::Client c("127.0.0.1", sc.port());
    c.set_default_headers({{"X-ApiKey", "accesskey=test-access; secretkey=test-secret"}});
    ASSERT_EQ(c.Delete("/rest/scanResult/1")->status, 200);
  }
  // Has to be read after the deletion above, or the expected counts would still include the
  // addresses which that scan result held.
  json state = estate_state(sc);
  sc.use_as_server();
  twtest::AppHarness app;

  auto res = app.get("/repos");
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("repos.html");
  ASSERT_TRUE(ctx["error"].is_null());

  json expected_counts = json::object();
  std::vector<json> expected_order;
  long long reported = 0;
  for (const auto& r : state["repositories"]) {
    expected_counts[std::to_string(r["id"].get<long long>())] = r["ip_count"];
    expected_order.push_back(r);
    reported += r["reported_ip_count"].get<long long>();
  }
  // Descending by the counted addresses. The sort is stable so that ties stay in the server's
  // order, as on the page; a plain sort could order equal counts differently and make the
  // comparison below fail.
  std::stable_sort(expected_order.begin(), expected_order.end(),
                   [](const json& a, const json& b) { return a["ip_count"] > b["ip_count"]; });
  EXPECT_EQ(actual_counts(ctx), expected_counts);
  EXPECT_EQ(ctx["total_actual"], state["total_ips"]);
  EXPECT_EQ(ctx["total_ips"], reported);
  ASSERT_EQ(ctx["repo_rows"].size(), expected_order.size());
  for (std::size_t i = 0; i < expected_order.size(); ++i) {
    EXPECT_EQ(ctx["repo_rows"][i]["id"], expected_order[i]["id"]) << i;
    // The same name means two things here: the page's `ip_count` is what the server reports, while
    // `ip_count` in the expected state is the counted figure. Hence the comparison with
    // `reported_ip_count`.
    EXPECT_EQ(ctx["repo_rows"][i]["ip_count"], expected_order[i]["reported_ip_count"]) << i;
    EXPECT_NE(res->body.find("href=\"/repos/" + std::to_string(expected_order[i]["id"].get<long long>()) + "\""),
              std::string::npos);
  }
  auto records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["total_ips_actual"], state["total_ips"]);
  EXPECT_EQ(records[0]["count"], 4);

  // The CSV holds the same ranking and figures as the page.
  EXPECT_NE(res->body.find("href=\"/repos?format=csv\""), std::string::npos);
  auto csv = app.get("/repos?format=csv");
  ASSERT_EQ(csv->status, 200);
  std::vector<std::string> lines;
  // A line is collected when its CRLF is found, so the last row also has to end with one or it is
  // missing from `lines`, and the size check below fails.
  for (std::size_t at = 0, end; (end = csv->body.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(csv->body.substr(at, end - at));
  ASSERT_EQ(lines.size(), expected_order.size() + 1);
  EXPECT_EQ(lines[0], "rank,repository_id,repository,type,reported_ips,counted_ips,difference,last_sync");
  for (std::size_t i = 0; i < expected_order.size(); ++i) {
    const json& r = expected_order[i];
    std::string prefix = std::to_string(i + 1) + "," + std::to_string(r["id"].get<long long>()) + ",";
    EXPECT_EQ(lines[i + 1].rfind(prefix, 0), 0u) << lines[i + 1];
    std::string counts = "," + std::to_string(r["reported_ip_count"].get<long long>()) + "," +
                         std::to_string(r["ip_count"].get<long long>()) + ",";
    // The surrounding commas make this a match of two whole neighbouring fields, reported before
    // counted, so swapped columns or a figure that is part of a longer one do not pass.
    EXPECT_NE(lines[i + 1].find(counts), std::string::npos) << lines[i + 1];
    // The last sync is written as every CSV time is, or left empty when there is none.
    const std::string sync = lines[i + 1].substr(lines[i + 1].rfind(',') + 1);
    EXPECT_TRUE(sync.empty() || std::regex_match(sync, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << sync;
  }

  // A user without repository rights sees the server's refusal.
  tallywick::sc::creds::save({sc.url(), "lim-access", "lim-secret", true, ""});
  ASSERT_EQ(app.get("/repos")->status, 200);
  ctx = app.last_context("repos.html");
  EXPECT_EQ(ctx["error"].get<std::string>().rfind("403 Forbidden", 0), 0u);
  EXPECT_EQ(ctx.value("repo_rows", json::array()), json::array());
  // The page and its CSV were recorded; the refused listing was not.
  EXPECT_EQ(twtest::audit_records(home).size(), 2u);
}

TEST(RepoIpsPage, AgainstTheSimulator) {
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 2, .hosts = 2300}));
  // The failure is set up for repository 2 alone, with the page index counted from 0. The first
  // half of the test reads repository 1 and is not affected.
  sc.fail_page(2, 2);
  sc.use_as_server();
  json state = estate_state(sc);
  twtest::AppHarness app;

  ASSERT_EQ(app.get("/repos/1")->status, 200);
  json ctx = app.last_context("ips.html");
  ASSERT_TRUE(ctx["error"].is_null());
  EXPECT_EQ(ctx["repo"]["id"], 1);
  // The rows are taken from the data for the script because the HTML rows stop at 200, which is
  // too few to compare with the repository's size.
  json rows = json::parse(ctx["ips_data"].get<std::string>())["rows"];
  EXPECT_EQ(rows.size(), state["repositories"][0]["ip_count"].get<std::size_t>());
  std::set<std::string> ips;
  for (const auto& r : rows) {
    ips.insert(r[0].get<std::string>());
    EXPECT_EQ(r[1], 1);
  }
  // The size check alone would also pass if one address came twice while another was lost. A set
  // drops repeats, so equal sizes mean that the addresses are all different.
  EXPECT_EQ(ips.size(), rows.size()) << "pages neither overlap nor repeat";
  EXPECT_EQ(twtest::audit_records(home).at(0)["rows_fetched"], rows.size());

  // Repository 2's third page fails: nothing of the first two pages is shown.
  sc.forget_requests();
  ASSERT_EQ(app.get("/repos/2")->status, 200);
  ctx = app.last_context("ips.html");
  EXPECT_EQ(ctx["error"].get<std::string>().rfind("HTTP 500 from analysis: ", 0), 0u);
  EXPECT_EQ(ctx.value("ip_rows", json::array()), json::array());
  EXPECT_TRUE(ctx["repo"].is_null());
  // The one record is from repository 1. The failed enumeration added none.
  EXPECT_EQ(twtest::audit_records(home).size(), 1u);
  ASSERT_EQ(sc.requests().size(), 4u) << "the listing and three pages";

  // A repository the server does not list: 404 after the listing alone.
  sc.forget_requests();
  EXPECT_EQ(app.get("/repos/9")->status, 404);
  auto requests = sc.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/rest/repository");
}

}  // namespace
