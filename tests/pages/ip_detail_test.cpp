// IP detail page (/repos/<id>/ip/<ip>).
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "support/test_env.h"
#include "tallywick/sc/creds.h"
#include "tallywick/sc/records.h"
#include "tallywick/scans/scan_group.h"

namespace {

using nlohmann::json;
using tallywick::sc::Finding;
using twtest::ScRequest;
using twtest::ScReply;
using twtest::repo_row;
using twtest::sc_ok;
using twtest::sc_status;

// scan_id, finding_count, first_seen, last_seen, {critical, high, medium, low, info}
json group(long long scan, long long n, long long first, long long last, std::vector<long long> sev) {
  // The five entries of sev are read by index without a bounds check, so a caller must pass at
  // least five. The list {1, 0, 0, 0, 1} gives critical 1 and info 1 with explicit zeros between,
  // since the page is expected to report a severity even when its count is zero.
  return {{"scan_id", scan},
          {"finding_count", n},
          {"first_seen", first},
          {"last_seen", last},
          {"severities", {{"critical", sev[0]}, {"high", sev[1]}, {"medium", sev[2]}, {"low", sev[3]}, {"info", sev[4]}}}};
}


// The severity id stays "1" whatever name is passed, so the page can meet the expected values only
// by reading the name. The repository is fixed at id 3, which is why the tests built on these rows
// ask for /repos/3.
json finding_row(long long plugin, const std::string& severity, long long scan, long long first, long long last) {
  return {{"pluginID", std::to_string(plugin)},
          {"pluginName", "Plugin " + std::to_string(plugin)},
          {"severity", {{"id", "1"}, {"name", severity}, {"description", severity + " Severity"}}},
          {"port", "445"},
          {"protocol", "TCP"},
          {"firstSeen", std::to_string(first)},
          {"lastSeen", std::to_string(last)},
          {"repository", {{"id", "3"}, {"name", "HQ"}}},
          {"scanID", std::to_string(scan)},
          {"synopsis", "Something was found."}};
}

// The defaults describe a server where each request succeeds and the host has no findings. A test
// changes just the field it is about.
struct Server {
  bool list_repo = true;
  int info_status = 200;
  int findings_status = 200;
  json findings = json::array();
};

// The settings are copied into the returned function, so it outlives the caller's variable, and a
// change made to that variable afterwards has no effect. Fill in the fields before calling.
twtest::ScStandin::Answer server(Server s) {
  return [s](const ScRequest& c) -> ScReply {
    if (c.path == "/rest/repository") {
      // Repository 1 is listed in either case, so with list_repo off the page sees a listing that
      // lacks id 3, not an empty one.
      json list = json::array({repo_row(1, "Lab")});
      if (s.list_repo) list.push_back(repo_row(3, "HQ", 812));
      return sc_ok(list);
    }
    if (c.path == "/rest/ipInfo") {
      if (s.info_status != 200) return sc_status(s.info_status, "no info");
      // The address in this reply is deliberately wrong: the tests expect the requested address in
      // info, so a page that copied this field would fail.
      return sc_ok({{"ip", "ignored"}, {"macAddress", "00:50:56:aa:bb:cc"}, {"netbiosName", "HQ\\WS17"},
                    {"dnsName", "ws17.hq.example"}, {"osCPE", ""}, {"os", "Windows 11"},
                    {"lastSeen", "1767225600"}, {"firstSeen", "1735689600"}});
    }
    if (c.is_findings()) {
      if (s.findings_status != 200) return sc_status(s.findings_status, "findings failed");
      // The offsets of the request are not looked at: the whole list goes out at once, and
      // totalRecords equals its length, so one request is enough to read it.
      return sc_ok({{"totalRecords", std::to_string(s.findings.size())}, {"results", s.findings}});
    }
    // Requests for stored scan results end here as well, so a page with findings must still render
    // when that lookup gets a 404.
    return sc_status(404, "unexpected");
  };
}

TEST(IpDetailPage, WithoutSettingsRedirects) {
  twtest::TempHome home;
  twtest::AppHarness app;
  auto res = app.get("/repos/3/ip/10.0.0.5");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/settings");
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

TEST(IpDetailPage, ShowsHostFindingsAndScanGroups) {
  twtest::TempHome home;
  Server s;
  // Two of the three findings share scan 7, so grouping has something to merge. The last one is
  // spelled "Informational" to show that it is counted under info just like "Info".
  s.findings = json::array({finding_row(1001, "Critical", 7, 1700000000, 1767000000),
                            finding_row(1002, "Info", 9, 1710000000, 1767200000),
                            finding_row(1003, "Informational", 7, 1690000000, 1766000000)});
  twtest::ScStandin sc(server(s));
  sc.use_as_server();
  twtest::AppHarness app;

  auto res = app.get("/repos/3/ip/10.0.0.5");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("ip_detail.html");
  EXPECT_TRUE(ctx["error"].is_null());
  EXPECT_EQ(ctx["ip"], "10.0.0.5");
  // Whole objects are compared, so a field added to or dropped from the page's context fails here
  // and needs a matching change.
  EXPECT_EQ(ctx["repo"], json({{"id", 3}, {"name", "HQ"}, {"description", ""}, {"type", "Local"},
                               {"ip_count", 812}, {"last_sync", "1767225600"}, {"is_local", true}}));
  EXPECT_EQ(ctx["info"], json({{"ip", "10.0.0.5"}, {"macAddress", "00:50:56:aa:bb:cc"}, {"netbios", "HQ\\WS17"},
                               {"dns", "ws17.hq.example"}, {"os", "Windows 11"}, {"last_seen", 1767225600},
                               {"first_seen", 1735689600}, {"last_seen_from", "lastSeen"}}));
  ASSERT_EQ(ctx["findings"].size(), 3u);
  // Ids and times arrive as strings and must come out as numbers, while port stays the string
  // "445".
  EXPECT_EQ(ctx["findings"][0], json({{"plugin_id", 1001}, {"plugin_name", "Plugin 1001"}, {"severity", "Critical"},
                                      {"port", "445"}, {"protocol", "TCP"}, {"first_seen", 1700000000},
                                      {"last_seen", 1767000000}, {"repo_id", 3}, {"repo_name", "HQ"},
                                      {"scan_id", 7}, {"synopsis", "Something was found."}}));
  // Plugin 1003 keeps third place although it shares scan 7 with the first finding: grouping must
  // not reorder the findings themselves.
  EXPECT_EQ(ctx["findings"][2]["plugin_id"], 1003);
  // Scan 7 spans both its findings: the earlier first_seen of 1700000000 and 1690000000, and the
  // later last_seen of 1767000000 and 1766000000. Scan 9 comes first because its last_seen,
  // 1767200000, is newer, even though it holds fewer findings.
  EXPECT_EQ(ctx["scan_groups"], json::array({group(9, 1, 1710000000, 1767200000, {0, 0, 0, 0, 1}),
                                             group(7, 2, 1690000000, 1767000000, {1, 0, 0, 0, 1})}));
  EXPECT_TRUE(ctx["now_epoch"].is_number_integer());

  // Listing, host summary, the findings of this address in this repository,
  // then the stored results that name the scans. This stub has none to give:
  // the groups keep their ids and lose only the names.
  auto calls = sc.requests();
  // The size is asserted before the entries are indexed. The fourth request depends on there being
  // scans to name: the tests whose findings list is empty expect three.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].path, "/rest/scanResult");
  for (const auto& g : ctx["group_rows"]) EXPECT_FALSE(g.contains("scan_href")) << g;
  EXPECT_EQ(calls[0].path, "/rest/repository");
  EXPECT_EQ(calls[1].target, "/rest/ipInfo?ip=10.0.0.5&repositoryIDs=3");
  ASSERT_TRUE(calls[2].is_findings());
  EXPECT_EQ(calls[2].start_offset(), 0);
  EXPECT_EQ(calls[2].end_offset(), 2000);
  // The address alone would not do, since the same address can occur in several repositories, so
  // the query must carry the repository filter too.
  const json& filters = calls[2].json_body["query"]["filters"];
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0]["value"], "10.0.0.5");
  EXPECT_EQ(calls[2].filter_repo(), 3);

  auto records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 1u);
  json rec = records[0];
  // The time differs on each run, so its type is checked and the field removed before the rest of
  // the record is compared exactly.
  ASSERT_TRUE(rec["ts"].is_string());
  rec.erase("ts");
  EXPECT_EQ(rec, json({{"action", "ip_detail"}, {"findings", 3}, {"ip", "10.0.0.5"}, {"repo_id", 3}, {"scan_groups", 2}}));
  // The JSON library treats 3 and 3.0 as equal, so the comparison above would not notice an id
  // written as a floating-point number.
  EXPECT_TRUE(rec["repo_id"].is_number_integer());

  // Severity badges and a way back to the repository's list.
  EXPECT_NE(res->body.find("class=\"sevlabel critical\""), std::string::npos);
  EXPECT_NE(res->body.find("href=\"/repos/3\""), std::string::npos);
}

// The host summary is optional: when its request fails, info becomes an empty object, no error is
// shown and the visit is still audited.
TEST(IpDetailPage, FailedHostLookupIsNoFailure) {
  twtest::TempHome home;
  Server s;
  s.info_status = 500;
  twtest::ScStandin sc(server(s));
  sc.use_as_server();
  twtest::AppHarness app;

  ASSERT_EQ(app.get("/repos/3/ip/10.0.0.5")->status, 200);
  json ctx = app.last_context("ip_detail.html");
  EXPECT_TRUE(ctx["error"].is_null());
  EXPECT_EQ(ctx["info"], json::object());
  EXPECT_EQ(ctx["repo"]["id"], 3);
  EXPECT_EQ(ctx["findings"], json::array());
  EXPECT_EQ(ctx["scan_groups"], json::array());
  EXPECT_EQ(sc.requests().size(), 3u) << "the findings are still asked for";
  auto records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["findings"], 0);
  EXPECT_EQ(records[0]["scan_groups"], 0);
}

// Findings are essential, unlike the host summary: their failure replaces the page's content with
// an error, though the HTTP status stays 200, and leaves no audit record.
TEST(IpDetailPage, FailingFindingsQueryGivesTheErrorPage) {
  twtest::TempHome home;
  Server s;
  s.findings_status = 503;
  twtest::ScStandin sc(server(s));
  sc.use_as_server();
  twtest::AppHarness app;

  auto res = app.get("/repos/3/ip/10.0.0.5");
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("ip_detail.html");
  EXPECT_EQ(ctx["error"], "HTTP 503 from analysis: findings failed");
  // The listing did succeed, yet the error page carries no repository, so the template must cope
  // with null here.
  EXPECT_TRUE(ctx["repo"].is_null());
  EXPECT_EQ(ctx["ip"], "10.0.0.5");
  EXPECT_EQ(ctx["info"], json::object());
  EXPECT_EQ(ctx["findings"], json::array());
  EXPECT_EQ(ctx["scan_groups"], json::array());
  EXPECT_TRUE(ctx["now_epoch"].is_number_integer());
  EXPECT_TRUE(twtest::audit_records(home).empty());
  EXPECT_NE(res->body.find("class=\"alert error\""), std::string::npos);
}

TEST(IpDetailPage, UnlistedRepositoryIsNotFoundWithoutFurtherRequests) {
  twtest::TempHome home;
  Server s;
  s.list_repo = false;
  twtest::ScStandin sc(server(s));
  sc.use_as_server();
  twtest::AppHarness app;

  auto res = app.get("/repos/3/ip/10.0.0.5");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(sc.summaries(), (std::vector<std::string>{"GET /rest/repository"}));
  // In turn: an id that is not a number, a trailing slash, an empty address, and an address that
  // decodes to text with a slash in it.
  for (const char* path : {"/repos/abc/ip/10.0.0.5", "/repos/3/ip/10.0.0.5/", "/repos/3/ip/", "/repos/3/ip/a%2Fb"}) {
    auto r = app.get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
  // The one request is from the first visit, so the four malformed paths were turned away without
  // asking the server anything.
  EXPECT_EQ(sc.requests().size(), 1u);
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

// The address is not checked for being a real IP. It is decoded once from the path, then encoded
// anew for each place it goes.
TEST(IpDetailPage, AddressTextIsPassedOnDecoded) {
  twtest::TempHome home;
  twtest::ScStandin sc(server(Server{}));
  sc.use_as_server();
  twtest::AppHarness app;

  // The id 003 is read as 3, and the address decodes to fe80::1&x. The ampersand matters: left
  // bare in the outgoing query it would start a new parameter named x, and in HTML it has to
  // appear as &amp;.
  auto res = app.get("/repos/003/ip/fe80%3A%3A1%26x");
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("ip_detail.html");
  EXPECT_EQ(ctx["ip"], "fe80::1&x");
  auto calls = sc.requests();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].target, "/rest/ipInfo?ip=fe80%3A%3A1%26x&repositoryIDs=3");
  EXPECT_EQ(calls[2].json_body["query"]["filters"][0]["value"], "fe80::1&x");
  EXPECT_EQ(twtest::audit_records(home).at(0)["ip"], "fe80::1&x");
  EXPECT_NE(res->body.find("fe80::1&amp;x"), std::string::npos);
}

TEST(IpDetailPage, AgainstTheSimulator) {
  twtest::TempHome home;
  // The hosts figure is per repository, so each of the two holds 60 addresses.
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 2, .hosts = 60}));
  sc.use_as_server();
  twtest::AppHarness app;

  // Pick an address from the repository's IP list, then follow its link.
  auto list = app.get("/repos/2");
  ASSERT_EQ(list->status, 200);
  json rows = app.last_context("ips.html")["ip_rows"];
  ASSERT_FALSE(rows.empty());
  std::string ip = rows[0]["ip"];
  std::string link = "/repos/2/ip/" + ip;
  ASSERT_NE(list->body.find("href=\"" + link + "\""), std::string::npos);

  // Drops the requests made by the list page, so that index 0 below is the detail page's first
  // one. The audit log is not cleared.
  sc.forget_requests();
  auto res = app.get(link);
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("ip_detail.html");
  ASSERT_TRUE(ctx["error"].is_null());
  EXPECT_EQ(ctx["repo"]["id"], 2);
  EXPECT_EQ(ctx["info"]["ip"], ip);
  ASSERT_FALSE(ctx["findings"].empty());
  long long total = 0;
  // Starting from the largest value lets the first group pass whatever its time. Equal times are
  // allowed between neighbours.
  long long previous = std::numeric_limits<long long>::max();
  for (const auto& g : ctx["scan_groups"]) {
    total += g["finding_count"].get<long long>();
    EXPECT_LE(g["last_seen"].get<long long>(), previous) << "newest scan first";
    previous = g["last_seen"];
  }
  // Each finding must be counted in one group: a sum that is too small means some were dropped,
  // one too large that some were counted twice.
  EXPECT_EQ(total, static_cast<long long>(ctx["findings"].size()));
  for (const auto& f : ctx["findings"]) EXPECT_EQ(f["repo_id"], 2);

  const auto requests = sc.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].path, "/rest/scanResult");
  // Each scan is named and links to the stored results.
  for (const auto& g : ctx["group_rows"]) {
    ASSERT_TRUE(g.contains("scan_href")) << g;
    EXPECT_FALSE(g["scan_label"].get<std::string>().empty());
    EXPECT_NE(res->body.find("href=\"" + g["scan_href"].get<std::string>() + "\""), std::string::npos);
  }
  EXPECT_EQ(requests[0].path, "/rest/repository");
  EXPECT_EQ(requests[1].target, "/rest/ipInfo?ip=" + ip + "&repositoryIDs=2");
  EXPECT_EQ(requests[2].path, "/rest/analysis");
  EXPECT_EQ(requests[2].tool(), "vulndetails");

  auto records = twtest::audit_records(home);
  // The list page wrote the first record, so the detail page's is the second.
  ASSERT_EQ(records.size(), 2u);
  json rec = records[1];
  rec.erase("ts");
  EXPECT_EQ(rec, json({{"action", "ip_detail"}, {"findings", ctx["findings"].size()}, {"ip", ip}, {"repo_id", 2},
                       {"scan_groups", ctx["scan_groups"].size()}}));
}

}  // namespace
