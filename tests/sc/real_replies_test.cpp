// The client against bodies recorded from a real Tenable.sc 5.8 server,
// served unedited, and the lenient readings they call for.
#include <gtest/gtest.h>

#include <map>

#include "support/sc_standin.h"
#include "support/real_replies.h"
#include "tallywick/sc/license_counts.h"

namespace {

using namespace twtest;
using tallywick::sc::json;
using tallywick::sc::LicenseCounts;
using tallywick::sc::TenableScClient;
using twtest::real_reply;

// Answers each path with a recorded body (or a body given by the test).
ScStandin::Handler by_path(std::map<std::string, std::string> bodies) {
  // The lambda holds its own copy of the map, so the bodies live as long as the handler.
  // `req.path` carries no query string, so an entry matches whatever parameters the client adds.
  return [bodies](const httplib::Request& req, httplib::Response& res) {
    auto it = bodies.find(req.path);
    // A 404 keeps a request that the test did not plan for from passing as an empty record.
    if (it == bodies.end()) {
      res.status = 404;
      res.set_content("not recorded", "text/plain");
      return;
    }
    res.set_content(it->second, "application/json");
  };
}

// A repository listing of one row built from the recorded repository record.
std::string listing(const std::function<void(ordered_json&)>& change = {}) {
  // The recording is parsed anew on each call, so a change made for one case cannot leak into the
  // next. An empty `change` leaves the record as recorded.
  ordered_json repo = ordered_json::parse(real_reply("repository_7.json"))["response"];
  if (change) change(repo);
  return envelope(ordered_json::array({repo})).dump();
}

TEST(RealReplies, LicenseFromTheStatusRecordWhenTheSystemRecordHasNone) {
  ScStandin srv(by_path({{"/rest/system", real_reply("system.json")},
                      {"/rest/status", real_reply("status.json")},
                      {"/rest/repository", listing()},
                      {"/rest/analysis", real_reply("sumip_0_5.json")}}));
  TenableScClient client(srv.creds());
  LicenseCounts counts = tallywick::sc::read_license_counts(client, 1);
  // The fact read from the system record stays null even though a number is found elsewhere; the
  // chosen number is kept apart, in `counts.licensed_ips`.
  EXPECT_TRUE(counts.facts.licensed_ips.is_null());
  EXPECT_EQ(counts.facts.sc_version, "5.8.0");
  EXPECT_TRUE(counts.status.read);
  EXPECT_EQ(counts.status.licensed_ips, "102400");
  EXPECT_EQ(counts.status.license_status, "Valid");
  // This is the server's own figure, 46, and is not mixed with `counted`, the 33 that comes from
  // the analysis reply.
  EXPECT_EQ(counts.status.active_ips, 46);
  EXPECT_EQ(counts.licensed_ips, "102400");
  EXPECT_EQ(counts.licensed_source, "status");
  EXPECT_EQ(counts.counted, 33);  // totalRecords "33"
  EXPECT_TRUE(counts.complete());
}

TEST(RealReplies, TheSystemRecordsNumberComesFirst) {
  // The system value is taken if it reads as a number, otherwise the status value if that one
  // does. When neither does, the system value is kept as it came, so "unlimited" is still shown
  // with source `system`. With no value in either record the result is null and the source is
  // empty.
  struct Case {
    const char* what;
    std::string system;  // response members
    std::string status;
    std::string licensed, source;
  } cases[] = {
      {"both state one", R"({"licensedIPs":"500"})", R"({"licensedIPs":"900"})", "\"500\"", "system"},
      {"system none", R"({"version":"5.8.0"})", R"({"licensedIPs":900})", "900", "status"},
      {"system not a number, status one", R"({"licensedIPs":"unlimited"})", R"({"licensedIPs":"900"})", "\"900\"", "status"},
      {"neither a number", R"({"licensedIPs":"unlimited"})", R"({"licensedIPs":""})", "\"unlimited\"", "system"},
      {"system empty text, status absent", R"({"licensedIPs":""})", R"({})", "\"\"", "system"},
      {"none anywhere", R"({})", R"({"licenseStatus":"Valid"})", "null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The repository list is empty, so the cases differ only in the two records being compared.
    ScStandin srv(by_path({{"/rest/system", R"({"response":)" + c.system + "}"},
                        {"/rest/status", R"({"response":)" + c.status + "}"},
                        {"/rest/repository", R"({"response":[]})"}}));
    TenableScClient client(srv.creds());
    LicenseCounts counts = tallywick::sc::read_license_counts(client, 1);
    // Comparing the dumped JSON also checks the type: "500" sent as text must stay text, and 900
    // sent as a number must stay a number.
    EXPECT_EQ(counts.licensed_ips.dump(), c.licensed);
    EXPECT_EQ(counts.licensed_source, c.source);
  }
}

TEST(RealReplies, StatusThatCannotBeReadIsNotedNotThrown) {
  // The replies fail at different points: two have a `response` of the wrong shape, one is not
  // JSON, one has an error status, and one is a list at the top level.
  for (auto [status, body] : std::vector<std::pair<int, std::string>>{
           {200, R"({"response":"Running"})"}, {200, R"({"response":[1]})"}, {200, "<html>"}, {403, "{}"}, {200, "[]"}}) {
    SCOPED_TRACE(body);
    ScStandin srv([&](const httplib::Request& req, httplib::Response& res) {
      // Other paths answer with a good status record, so a reader that asked for the wrong path
      // would report `read` as true and fail the test.
      if (req.path == "/rest/status") {
        res.status = status;
        res.set_content(body, "application/json");
      } else {
        res.set_content(real_reply("status.json"), "application/json");
      }
    });
    TenableScClient client(srv.creds());
    auto s = tallywick::sc::read_server_status(client);
    // The failure is carried in the result, so a caller has to look at `read` before using the
    // other fields; the active count stays unset and does not become 0.
    EXPECT_FALSE(s.read);
    EXPECT_FALSE(s.error.empty());
    EXPECT_FALSE(s.active_ips);
  }
}

TEST(RealReplies, WholeCounts) {
  // Accepted are whole numbers that are not negative, given as text or as a number, with blanks
  // around the text ignored. 2.0 counts as 2, but 1.5 is not rounded, "12abc" is not cut to 12,
  // and `true` is not taken as 1.
  struct Case {
    std::string value;  // JSON
    std::optional<long long> want;
  } cases[] = {
      {R"("102400")", 102400}, {"102400", 102400}, {R"(" 46 ")", 46}, {"2.0", 2}, {R"("")", std::nullopt},
      {"null", std::nullopt},  {R"("-1")", std::nullopt}, {"-1", std::nullopt}, {R"("1.5")", std::nullopt},
      {"1.5", std::nullopt},   {"true", std::nullopt}, {R"("12abc")", std::nullopt}, {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // `ordered_json` and `json` are different types, so the function is checked with both.
    EXPECT_EQ(tallywick::sc::whole_count(ordered_json::parse(c.value)), c.want) << c.value;
    EXPECT_EQ(tallywick::sc::whole_count(json::parse(c.value)), c.want) << c.value;
  }
}

TEST(RealReplies, ReportedCountAtTheTopOrUnderTypeFields) {
  // `ipCount` at the top is preferred to the one in `typeFields`, so 7 wins over 250. A
  // `typeFields` that is text or a list is passed over, and the repository is still listed with a
  // count of 0.
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> change;
    long long want;
  } cases[] = {
      {"the recording as it is", {}, 0},
      {"nested", [](ordered_json& r) { r["typeFields"]["ipCount"] = "250"; }, 250},
      {"top level wins", [](ordered_json& r) { r["ipCount"] = "7"; r["typeFields"]["ipCount"] = "250"; }, 7},
      {"typeFields not an object", [](ordered_json& r) { r["typeFields"] = "250"; }, 0},
      {"typeFields a list", [](ordered_json& r) { r["typeFields"] = ordered_json::array({250}); }, 0},
      {"nested number", [](ordered_json& r) { r["typeFields"]["ipCount"] = 12; }, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScStandin srv(by_path({{"/rest/repository", listing(c.change)}}));
    TenableScClient client(srv.creds());
    auto repos = client.list_repositories();
    ASSERT_EQ(repos.size(), 1u);
    // Id and name are checked in each case, because an odd `typeFields` must not cost the row its
    // other fields.
    EXPECT_EQ(repos[0].id, 7);
    EXPECT_EQ(repos[0].name, "Example Repo");
    EXPECT_EQ(repos[0].ip_count, c.want);
  }
}

TEST(RealReplies, IpInfoLastSightingFromTheLatestScanTime) {
  ScStandin srv(by_path({{"/rest/ipInfo", real_reply("ipinfo_192.168.0.1.json")}}));
  TenableScClient client(srv.creds());
  auto info = client.ip_info("192.168.0.1", 1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->last_seen, 1550647873);  // lastScan, later than lastAuthRun and lastUnauthRun
  EXPECT_EQ(info->last_seen_from, "lastScan");
  EXPECT_EQ(info->first_seen, 0);
  EXPECT_EQ(info->os, "cpe:/o:centos:centos:7:update6");
  EXPECT_EQ(info->netbios, "UNKNOWN\\server");

  // `lastSeen` wins whenever it holds a time, even an earlier one: 100 is taken although
  // `lastScan` says 900. Empty text, "0" and "x" are no time, and when nothing usable is left the
  // result is 0 with an empty source name.
  struct Case {
    std::string record;
    long long want;
    std::string from;
  } cases[] = {
      {R"({"lastSeen":"100","lastScan":"900"})", 100, "lastSeen"},
      {R"({"lastScan":"","lastAuthRun":"300","lastUnauthRun":"200"})", 300, "lastAuthRun"},
      {R"({"lastUnauthRun":500})", 500, "lastUnauthRun"},
      {R"({"lastSeen":"0","lastScan":"x"})", 0, ""},
      {R"({})", 0, ""},
  };
  for (const auto& c : cases) {
    ScStandin one(fixed(200, R"({"response":)" + c.record + "}"));
    TenableScClient cl(one.creds());
    auto i = cl.ip_info("10.0.0.1", 1);
    // Even an empty record gives a value here, so "no times known" is told by `last_seen` being 0
    // and not by a missing result.
    ASSERT_TRUE(i);
    EXPECT_EQ(i->last_seen, c.want) << c.record;
    EXPECT_EQ(i->last_seen_from, c.from) << c.record;
  }
}

TEST(RealReplies, FindingsWithoutScanId) {
  ScStandin srv(by_path({{"/rest/analysis", real_reply("vulndetails_0_5.json")}}));
  TenableScClient client(srv.creds());
  auto findings = client.vuln_details_for_ip("192.168.100.1", 1);
  ASSERT_EQ(findings.size(), 5u);
  EXPECT_EQ(findings[0].plugin_id, 10107);
  EXPECT_EQ(findings[0].last_seen, 1545074182);
  EXPECT_EQ(findings[0].repo_name, "Default");
  // No scanID in the rows: no scan is named (the IP page groups them as such).
  for (const auto& f : findings) EXPECT_EQ(f.scan_id, 0);
}

TEST(RealReplies, RowsScanResultsAndZonesAsRecorded) {
  // The zone was recorded as a single record, so it is put into a one-element list to serve as a
  // listing.
  ScStandin srv(by_path({{"/rest/analysis", real_reply("sumip_0_5.json")},
                      {"/rest/scanResult", real_reply("scan_results_120_124.json")},
                      {"/rest/zone", envelope(ordered_json::array(
                                         {ordered_json::parse(real_reply("zone_7.json"))["response"]}))
                                         .dump()}}));
  TenableScClient client(srv.creds());
  auto seq = client.list_ips_in_repo(1, 1000, 5000);
  std::vector<tallywick::sc::IpRow> rows;
  while (auto r = seq.next()) rows.push_back(*r);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].ip, "192.168.100.1");
  EXPECT_EQ(rows[0].last_seen, 1545071370);  // lastAuthRun "" and lastUnauthRun as text
  EXPECT_EQ(rows[3].os, "cpe:/o:cisco:ios:15");

  auto results = client.list_scan_results();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[3].id, 123);
  EXPECT_EQ(results[3].status, "Partial");

  auto zones = client.list_scan_zones();
  ASSERT_EQ(zones.size(), 1u);
  // A single range still comes back as a list of one, and a zone without scanners gives an empty
  // list.
  EXPECT_EQ(zones[0].ranges, std::vector<std::string>{"192.168.0.0/24"});
  EXPECT_TRUE(zones[0].scanners.empty());
}

}  // namespace
