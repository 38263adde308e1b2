// Scan results (listing and deletion) and scan zones with their ranges.
#include <gtest/gtest.h>

#include "support/sc_standin.h"

namespace {

using namespace twtest;
using tallywick::sc::ScError;
using tallywick::sc::ScReplyError;
using tallywick::sc::TenableScClient;

using Strings = std::vector<std::string>;

// The three rows go from complete to nearly bare. In the first, numbers come both as text and as
// JSON numbers and convert alike: `startTime` is "1700000000", `finishTime` is 1700003600. The
// other two show that a member of an unexpected kind, or none at all, costs only its own field and
// not the row.
TEST(ScanResults, AsksForTheFieldListAndConvertsRows) {
  ScStandin srv(fixed(200, R"({"response":{"usable":[
    {"id":"101","name":"Weekly","description":"","status":"Completed","startTime":"1700000000",
     "finishTime":1700003600,"scannedIPs":"42","importStart":"1700003700","importFinish":1700003800,
     "repository":{"id":"3","name":"Main"},"owner":{"id":"1","username":"alice"},"scan":{"id":"9","name":"Weekly scan"}},
    {"id":102,"name":0,"status":null,"repository":"Main","owner":null,"scan":{"name":"Only name"}},
    {"owner":{"firstname":"Bob"},"scan":[],"repository":{}}
  ],"manageable":[{"id":999}]}})"));
  TenableScClient client(srv.creds());
  auto rows = client.list_scan_results();
  EXPECT_EQ(srv.requests().at(0).target,
            "/rest/scanResult?fields=id,name,description,status,startTime,finishTime,scannedIPs,"
            "importStart,importFinish,repository,owner,scan");
  ASSERT_EQ(rows.size(), 3u);  // only `usable` is read
  EXPECT_EQ(rows[0].id, 101);
  EXPECT_EQ(rows[0].name, "Weekly");
  EXPECT_EQ(rows[0].description, "");
  EXPECT_EQ(rows[0].status, "Completed");
  EXPECT_EQ(rows[0].start_time, 1700000000);
  EXPECT_EQ(rows[0].finish_time, 1700003600);
  EXPECT_EQ(rows[0].scanned_ips, 42);
  EXPECT_EQ(rows[0].import_start, 1700003700);
  EXPECT_EQ(rows[0].import_finish, 1700003800);
  EXPECT_EQ(rows[0].repo_id, 3);
  EXPECT_EQ(rows[0].repo_name, "Main");
  EXPECT_EQ(rows[0].owner, "alice");
  EXPECT_EQ(rows[0].scan_id, 9);
  EXPECT_EQ(rows[0].scan_name, "Weekly scan");
  // `repository` is plain text here and not an object, so it gives neither an id nor a name,
  // although the text is there. The `scan` object lacks only its id: that reads as 0 while its
  // name is kept.
  EXPECT_EQ(rows[1].id, 102);
  EXPECT_EQ(rows[1].name, "");
  EXPECT_EQ(rows[1].status, "");
  EXPECT_EQ(rows[1].scanned_ips, 0);
  EXPECT_EQ(rows[1].repo_id, 0);
  EXPECT_EQ(rows[1].repo_name, "");
  EXPECT_EQ(rows[1].owner, "");
  EXPECT_EQ(rows[1].scan_id, 0);
  EXPECT_EQ(rows[1].scan_name, "Only name");
  // Nothing in this row identifies it, and it is still returned, with id 0. An owner needs a
  // `username`, as a `firstname` does not stand in for it.
  EXPECT_EQ(rows[2].id, 0);
  EXPECT_EQ(rows[2].owner, "");
  EXPECT_EQ(rows[2].scan_name, "");
}

// The second call must send the default list again, so a field list given to one call does not
// stick to the client. Fields that were not asked for keep their zero value, as `finish_time` does
// here.
TEST(ScanResults, CallerFieldListReplacesTheDefault) {
  ScStandin srv(fixed(200, R"({"response":{"usable":[{"id":5,"name":"n"}]}})"));
  TenableScClient client(srv.creds());
  auto rows = client.list_scan_results("id,name");
  client.list_scan_results("");
  auto reqs = srv.requests();
  EXPECT_EQ(reqs.at(0).target, "/rest/scanResult?fields=id,name");
  EXPECT_EQ(reqs.at(1).target.rfind("/rest/scanResult?fields=id,name,description,", 0), 0u);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].finish_time, 0);
}

TEST(ScanResults, EmptyAndMalformedReplies) {
  // Each of these means "no results": a missing or null `response`, a missing or null `usable`,
  // and an empty list in either place.
  for (const char* reply : {R"({"response":null})", R"({"response":{}})", R"({"response":{"usable":null}})", "{}",
                            R"({"response":{"usable":[]}})", R"({"response":[]})"}) {
    ScStandin srv(fixed(200, reply));
    TenableScClient client(srv.creds());
    EXPECT_TRUE(client.list_scan_results().empty()) << reply;
  }
  // One element that is not an object fails the whole listing, even after a good row, so a caller
  // never gets part of a list. A `response` that is a list passes only while it is empty; with
  // rows in it, it is refused here, though `list_scans` accepts it.
  for (const char* reply : {R"({"response":{"usable":[{"id":1},7]}})", R"({"response":[{"id":1}]})",
                            R"({"response":"x"})", R"([{"id":1}])"}) {
    ScStandin srv(fixed(200, reply));
    TenableScClient client(srv.creds());
    EXPECT_THROW(client.list_scan_results(), ScReplyError) << reply;
  }
}

TEST(Deletion, SendsDeleteAndReturnsTheWholeReply) {
  // The handler picks the reply by result id: 17 gets an object, 18 a list, 19 an empty body, and
  // other ids a 404.
  ScStandin srv([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/rest/scanResult/17") return send_json(res, ordered_json::parse(R"({"type":"regular","response":"","error_code":0})"));
    if (req.path == "/rest/scanResult/18") return send_json(res, ordered_json::array({1, 2}));
    if (req.path == "/rest/scanResult/19") return res.set_content("", "application/json");
    res.status = 404;
    res.set_content(R"({"error_msg":"Scan Result #20 not found"})", "application/json");
  });
  TenableScClient client(srv.creds());
  // Comparing the dumped text also pins the member order: `type` comes before `error_code`, so the
  // reply must not pass through a JSON type that sorts its keys.
  EXPECT_EQ(client.delete_scan_result(17).dump(), R"({"type":"regular","response":"","error_code":0})");
  EXPECT_EQ(client.delete_scan_result(18).dump(), "[1,2]");
  // A reply without a body is not JSON, so it surfaces as an error even though the server did not
  // refuse the deletion.
  std::string empty_body = sc_error_of([&] { client.delete_scan_result(19); });
  EXPECT_EQ(empty_body.rfind("Non-JSON response from scanResult/19: ", 0), 0u) << empty_body;
  EXPECT_EQ(sc_error_of([&] { client.delete_scan_result(20); }),
            R"(HTTP 404 from scanResult/20: {"error_msg":"Scan Result #20 not found"})");
  auto reqs = srv.requests();
  // Four calls make four requests, so neither of the two failing deletions is sent again.
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(reqs[0].target, "/rest/scanResult/17");
}

// Rows of `usable` come first, then those of `manageable` whose id has not been seen. Id 5 stands
// in both lists and the `usable` row wins, which is why its schedule survives. A schedule object
// is reduced to its `type`, a schedule given as text is kept as it stands, and a missing one
// leaves the brackets empty.
TEST(ScanDefinitions, ReadLenientlyFromUsableAndManageableEachIdOnce) {
  ScStandin srv(fixed(200, R"({"response":{"usable":[
    {"id":"5","name":"Nightly","schedule":{"id":"2","type":"ical","repeatRule":"FREQ=DAILY"}},
    {"id":6,"name":"Sweep","schedule":"now"},
    {"id":"7","name":"Template"}
  ],"manageable":[{"id":"5","name":"Nightly"},{"id":"8","name":"Owned elsewhere","schedule":{"type":"never"}}]}})"));
  TenableScClient client(srv.creds());
  auto scans = client.list_scans();
  EXPECT_EQ(srv.requests().at(0).target, "/rest/scan?fields=id,name,schedule");
  Strings got;
  for (const auto& d : scans) got.push_back(std::to_string(d.id) + " " + d.name + " [" + d.schedule + "]");
  EXPECT_EQ(got, (Strings{"5 Nightly [ical]", "6 Sweep [now]", "7 Template []", "8 Owned elsewhere [never]"}));

  // Empty replies give no scans; a bare list is the same rows; other shapes fail.
  for (const char* reply : {R"({"response":null})", R"({"response":{}})", R"({"response":{"usable":[]}})"}) {
    ScStandin empty(fixed(200, reply));
    TenableScClient c(empty.creds());
    EXPECT_TRUE(c.list_scans().empty()) << reply;
  }
  ScStandin bare(fixed(200, R"({"response":[{"id":"3","name":"Bare"}]})"));
  TenableScClient b(bare.creds());
  ASSERT_EQ(b.list_scans().size(), 1u);
  for (const char* reply : {R"({"response":{"usable":[7]}})", R"({"response":"x"})", R"([1])"}) {
    ScStandin odd(fixed(200, reply));
    TenableScClient c(odd.creds());
    EXPECT_THROW(c.list_scans(), ScReplyError) << reply;
  }
  ScStandin refused(fixed(403, R"({"error_msg":"no"})"));
  TenableScClient r(refused.creds());
  EXPECT_NE(sc_error_of([&] { r.list_scans(); }).find("403"), std::string::npos);
}

TEST(Zones, SplitsRangesFromIpList) {
  struct Case {
    ordered_json ip_list;  // null here means: member absent
    // Tells a member left out of the reply from one sent as null. Both cases hold nullptr in
    // `ip_list`, and only this flag keeps the key out of the zone.
    bool absent;
    Strings want;
  };
  const Case cases[] = {
      {"10.0.0.0/24,10.0.1.0/24", false, {"10.0.0.0/24", "10.0.1.0/24"}},
      {"10.0.0.0/24;10.0.1.0/24", false, {"10.0.0.0/24", "10.0.1.0/24"}},
      {" 10.0.0.1 ; 10.0.0.2 , 10.0.0.3 ", false, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"\n  10.0.0.0/24  \n\n 10.0.1.0/24\r\n\t10.0.2.0/24 \n", false, {"10.0.0.0/24", "10.0.1.0/24", "10.0.2.0/24"}},
      {"10.0.0.1,10.0.0.2\n10.0.1.0/24", false, {"10.0.0.1,10.0.0.2", "10.0.1.0/24"}},
      {"10.0.0.1;10.0.0.2\n10.0.1.0/24", false, {"10.0.0.1,10.0.0.2", "10.0.1.0/24"}},
      {"10.0.0.1,", false, {"10.0.0.1"}},
      {"10.0.0.1,,  ,10.0.0.2", false, {"10.0.0.1", "10.0.0.2"}},
      {"10.0.0.1\xE2\x80\xA8" "10.0.0.2", false, {"10.0.0.1", "10.0.0.2"}},  // line separator
      {"\xC2\xA0" "10.0.0.1\xC2\xA0", false, {"10.0.0.1"}},  // no-break spaces trimmed
      {"10.0.0.1-10.0.0.9", false, {"10.0.0.1-10.0.0.9"}},
      {nullptr, true, {}},
      {nullptr, false, {}},
      {"", false, {}},
      {"   \n\t ", false, {}},
      {0, false, {}},
  };
  ordered_json zones = ordered_json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ordered_json z = {{"id", i}};
    if (!cases[i].absent) z["ipList"] = cases[i].ip_list;
    zones.push_back(z);
  }
  // The handler holds `zones` by reference and reads it when a request arrives, so `zones` must be
  // complete by now and outlive the server.
  ScStandin srv([&](const httplib::Request&, httplib::Response& res) { send_json(res, envelope(zones)); });
  TenableScClient client(srv.creds());
  auto got = client.list_scan_zones();
  EXPECT_EQ(srv.requests().at(0).target, "/rest/zone?fields=id,name,description,ipList,scanners");
  // Results are matched to cases by position, so the sizes must agree before the loop indexes
  // `cases`.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].ranges, cases[i].want) << zones[i].dump();
}

TEST(Zones, ScannersIdsAndTexts) {
  ScStandin srv(fixed(200, R"({"response":[
    {"id":"3","name":"HQ","description":"Head office","scanners":[{"id":"1"},"bare",{"name":"scanner-a"},{"name":""},{"name":null},7]},
    {"name":null,"scanners":null},
    {"id":5,"scanners":{"name":"not a list"}},
    {"id":6,"scanners":[{"name":"one"},{"name":"two"}]}
  ]})"));
  TenableScClient client(srv.creds());
  auto zones = client.list_scan_zones();
  ASSERT_EQ(zones.size(), 4u);
  EXPECT_EQ(zones[0].id, 3);
  EXPECT_EQ(zones[0].name, "HQ");
  EXPECT_EQ(zones[0].description, "Head office");
  // Only objects with a non-empty name count. Of the six entries one remains: the bare text, the
  // number, the object with just an id and the two without a usable name are skipped without an
  // error.
  EXPECT_EQ(zones[0].scanners, ordered_json::array({"scanner-a"}));
  EXPECT_EQ(zones[1].id, 0);  // absent id
  // A null name becomes the text "None", unlike the null `status` of a scan result, which reads as
  // empty.
  EXPECT_EQ(zones[1].name, "None");
  EXPECT_EQ(zones[1].description, "");
  EXPECT_TRUE(zones[1].scanners.empty());
  // A `scanners` member that is an object and not a list gives no scanners, even though it has a
  // name.
  EXPECT_TRUE(zones[2].scanners.empty());
  EXPECT_EQ(zones[3].scanners, ordered_json::array({"one", "two"}));
}

TEST(Zones, EmptyAndMalformedReplies) {
  for (const char* reply : {R"({"response":null})", R"({"response":[]})", "{}", R"({"response":{}})"}) {
    ScStandin srv(fixed(200, reply));
    TenableScClient client(srv.creds());
    EXPECT_TRUE(client.list_scan_zones().empty()) << reply;
  }
  // An id that is present but unreadable (null, "x" or blank) fails the listing, while an absent
  // id reads as 0 in the test above. An empty object as `response` means no zones, but one with
  // members is refused, as is a bare list at the top level.
  for (const char* reply : {R"({"response":[{"id":1},{"id":null}]})", R"({"response":[{"id":"x"}]})",
                            R"({"response":[{"id":""}]})", R"({"response":[{"id":1},"zone"]})",
                            R"({"response":{"id":1}})", R"({"response":"zones"})", "[]"}) {
    ScStandin srv(fixed(200, reply));
    TenableScClient client(srv.creds());
    EXPECT_THROW(client.list_scan_zones(), ScReplyError) << reply;
  }
}

}  // namespace
