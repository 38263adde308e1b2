// Findings of one address and the server's summary of it.
#include <gtest/gtest.h>

#include "support/sc_standin.h"
#include "support/test_env.h"

namespace {

using namespace twtest;
using tallywick::sc::ScError;
using tallywick::sc::ScReplyError;
using tallywick::sc::TenableScClient;

// Spelled out as exact text because request bodies are compared as strings, so the order of the
// members matters as well as their values.
const std::string kIpFilter =
    R"({"id":"ip","filterName":"ip","operator":"=","type":"vuln","isPredefined":true,"value":"10.0.0.5"})";

// Builds the whole expected request body. The window starts at 0 and ends at max_records, so 50
// gives "startOffset":0,"endOffset":50; filters are inserted as ready JSON, already separated by
// commas.
std::string findings_body(const std::string& filters, long long max_records) {
  return R"({"type":"vuln","sourceType":"cumulative","sortField":"lastSeen","sortDir":"DESC",)"
         R"("query":{"tool":"vulndetails","type":"vuln","startOffset":0,"endOffset":)" +
         std::to_string(max_records) + R"(,"filters":[)" + filters + "]}}";
}

TEST(Findings, RequestBodyWithAndWithoutRepository) {
  ScStandin srv(fixed(200, R"({"response":{"results":[]}})"));
  TenableScClient client(srv.creds());
  // Without a repository the body carries the address filter alone, and the window defaults to
  // 2000 rows.
  client.vuln_details_for_ip("10.0.0.5");
  // Zero is a repository id like any other, not a sign for "no repository", so it must still
  // produce a second filter.
  client.vuln_details_for_ip("10.0.0.5", 0, 2000);
  client.vuln_details_for_ip("10.0.0.5", 12, 50);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string repo0 =
      R"({"id":"repository","filterName":"repository","operator":"=","type":"vuln","isPredefined":true,"value":[{"id":"0"}]})";
  const std::string repo12 =
      R"({"id":"repository","filterName":"repository","operator":"=","type":"vuln","isPredefined":true,"value":[{"id":"12"}]})";
  EXPECT_EQ(reqs[0].body, findings_body(kIpFilter, 2000));
  EXPECT_EQ(reqs[1].body, findings_body(kIpFilter + "," + repo0, 2000));
  EXPECT_EQ(reqs[2].body, findings_body(kIpFilter + "," + repo12, 50));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/rest/analysis");
  }
}

// Each row gives the same members in a different form: numbers as text or as numbers, objects with
// parts left out, nulls, and nothing at all. The checks below fix what each form turns into.
TEST(Findings, ConvertsRows) {
  std::string long_synopsis;
  // Makes 199 one-byte characters and then 51 two-byte ones, 250 characters in 301 bytes. A cut at
  // 200 characters keeps one of the two-byte ones, while a cut at 200 bytes would split it in
  // half.
  for (int i = 0; i < 250; ++i) long_synopsis += (i < 199 ? "x" : "\xC3\xA9");
  ordered_json rows = ordered_json::array();
  rows.push_back({{"pluginID", "19506"},
                  {"pluginName", "Nessus Scan Information"},
                  {"severity", {{"id", "0"}, {"name", "Critical"}}},
                  {"port", 443},
                  {"protocol", "TCP"},
                  {"firstSeen", "1600000000"},
                  {"lastSeen", 1700000000},
                  {"repository", {{"id", "3"}, {"name", "Main"}}},
                  {"scanID", "77"},
                  {"synopsis", long_synopsis}});
  // Here severity and repository are plain strings instead of objects. The synopsis has exactly
  // 200 characters, the longest that must come through uncut.
  rows.push_back({{"severity", "High"}, {"port", 0}, {"repository", "Main"}, {"synopsis", std::string(200, 's')}});
  // Port is the text "0" here and the number 0 in the row before. The two are told apart: the text
  // is kept, the number becomes an empty string.
  rows.push_back({{"severity", 2}, {"port", "0"}, {"protocol", 0}, {"repository", {{"name", "NoId"}}}});
  rows.push_back({{"severity", {{"id", 4}}}, {"pluginName", nullptr}});
  // A row without any members is still a finding, filled with zeros and empty strings.
  rows.push_back(ordered_json::object());
  ScStandin srv([&](const httplib::Request&, httplib::Response& res) {
    send_json(res, envelope({{"totalRecords", "5"}, {"results", rows}}));
  });
  TenableScClient client(srv.creds());
  auto f = client.vuln_details_for_ip("10.0.0.5", 3);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].plugin_id, 19506);
  EXPECT_EQ(f[0].plugin_name, "Nessus Scan Information");
  EXPECT_EQ(f[0].severity, "Critical");
  EXPECT_EQ(f[0].port, "443");
  EXPECT_EQ(f[0].protocol, "TCP");
  EXPECT_EQ(f[0].first_seen, 1600000000);
  EXPECT_EQ(f[0].last_seen, 1700000000);
  EXPECT_EQ(f[0].repo_id, 3);
  EXPECT_EQ(f[0].repo_name, "Main");
  EXPECT_EQ(f[0].scan_id, 77);
  EXPECT_EQ(f[0].synopsis, std::string(199, 'x') + "\xC3\xA9");  // 200 characters, 201 bytes
  EXPECT_EQ(f[1].severity, "High");
  EXPECT_EQ(f[1].port, "");
  // A repository that is not an object gives neither id nor name, although the string itself
  // looked like a name.
  EXPECT_EQ(f[1].repo_id, 0);
  EXPECT_EQ(f[1].repo_name, "");
  EXPECT_EQ(f[1].synopsis, std::string(200, 's'));
  // A bare number as severity is kept as its digits and not translated into a level name.
  EXPECT_EQ(f[2].severity, "2");
  EXPECT_EQ(f[2].port, "0");
  EXPECT_EQ(f[2].protocol, "");
  EXPECT_EQ(f[2].repo_id, 0);
  EXPECT_EQ(f[2].repo_name, "NoId");
  EXPECT_EQ(f[3].severity, "");
  // A null name turns into the word "None", whereas the empty row's missing severity and synopsis
  // turn into empty strings.
  EXPECT_EQ(f[3].plugin_name, "None");
  EXPECT_EQ(f[4].severity, "");
  EXPECT_EQ(f[4].plugin_id, 0);
  EXPECT_EQ(f[4].synopsis, "");
}

// The server has 2500 findings and returns as many as the window asks for. With the default window
// the client gets 2000 and must stop there, without asking for the remaining 500.
TEST(Findings, WindowCapsTheFindings) {
  ScStandin srv([](const httplib::Request& req, httplib::Response& res) {
    // Reads the end of the window from the request, so the number of rows depends on what the
    // client really sent.
    long long end = ordered_json::parse(req.body)["query"]["endOffset"].get<long long>();
    ordered_json rows = ordered_json::array();
    for (long long i = 0; i < std::min(end, 2500LL); ++i) rows.push_back({{"pluginID", i}});
    send_json(res, envelope({{"totalRecords", 2500}, {"results", rows}}));
  });
  TenableScClient client(srv.creds());
  EXPECT_EQ(client.vuln_details_for_ip("10.0.0.5", 1).size(), 2000u);
  EXPECT_EQ(srv.request_count(), 1u);
}

TEST(Findings, EmptyAndMalformedReplies) {
  // A null or absent response, or null or absent results, means no findings and is not an error.
  for (const char* reply : {R"({"response":null})", R"({"response":{}})", R"({"response":{"results":null}})", "{}"}) {
    ScStandin srv(fixed(200, reply));
    TenableScClient client(srv.creds());
    EXPECT_TRUE(client.vuln_details_for_ip("10.0.0.5").empty()) << reply;
  }
  // Rows are not skipped here: one bad row fails the whole list.
  for (const char* reply : {R"({"response":{"results":[{"pluginID":1},"x"]}})", R"({"response":{"results":[null]}})",
                            R"({"response":[1]})", R"({"response":"x"})", "[]"}) {
    // In the first reply a good row stands before the bad one, so returning just the good row
    // would be caught here.
    ScStandin srv(fixed(200, reply));
    TenableScClient client(srv.creds());
    EXPECT_THROW(client.vuln_details_for_ip("10.0.0.5"), ScReplyError) << reply;
  }
  // A refused request raises an error in this call, unlike ip_info below, which turns a failed
  // request into an absent record.
  ScStandin denied(fixed(403, "no"));
  TenableScClient client(denied.creds());
  EXPECT_THROW(client.vuln_details_for_ip("10.0.0.5"), ScError);
}

TEST(IpInfoLookup, EncodesTheQueryValues) {
  ScStandin srv(fixed(200, R"({"response":{}})"));
  TenableScClient client(srv.creds());
  client.ip_info("10.0.0.5", 12);
  client.ip_info("fe80::1", 3);
  // Left unescaped, the ampersand would add a second repositoryIDs parameter and the hash would
  // cut off the rest as a fragment. Escaped, the whole text stays the value of ip, and the id -1
  // is passed on as it is.
  client.ip_info("1.2.3.4&repositoryIDs=9#x", -1);
  // Text outside ASCII is escaped byte by byte in UTF-8, giving %C3%B6 for one letter, and a blank
  // becomes %20 rather than a plus sign.
  client.ip_info("h\xC3\xB6st name", 0);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/rest/ipInfo?ip=10.0.0.5&repositoryIDs=12");
  EXPECT_EQ(reqs[1].target, "/rest/ipInfo?ip=fe80%3A%3A1&repositoryIDs=3");
  EXPECT_EQ(reqs[2].target, "/rest/ipInfo?ip=1.2.3.4%26repositoryIDs%3D9%23x&repositoryIDs=-1");
  EXPECT_EQ(reqs[3].target, "/rest/ipInfo?ip=h%C3%B6st%20name&repositoryIDs=0");
  for (const auto& r : reqs) EXPECT_EQ(r.method, "GET");
}

TEST(IpInfoLookup, FillsTheSummary) {
  ScStandin srv(fixed(200, R"({"response":{"ip":"ignored","macAddress":"00:aa:bb:cc:dd:ee","netbiosName":"",
    "dnsName":"host.corp","os":"Linux Kernel","lastSeen":"1700000000","firstSeen":1600000000}})"));
  TenableScClient client(srv.creds());
  auto info = client.ip_info("10.0.0.5", 1);
  ASSERT_TRUE(info);
  // The address comes from the argument, not from the reply, whose own ip member says "ignored".
  EXPECT_EQ(info->ip, "10.0.0.5");
  EXPECT_EQ(info->macAddress, "00:aa:bb:cc:dd:ee");
  EXPECT_EQ(info->netbios, "");
  EXPECT_EQ(info->dns, "host.corp");
  EXPECT_EQ(info->os, "Linux Kernel");
  EXPECT_EQ(info->last_seen, 1700000000);
  EXPECT_EQ(info->first_seen, 1600000000);

  ScStandin bare(fixed(200, R"({"response":null})"));
  TenableScClient bare_client(bare.creds());
  auto empty = bare_client.ip_info("10.0.0.6", 1);
  // A null response still yields a record that holds just the address. An absent record is
  // reserved for requests that failed, so callers can tell the two apart.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ip, "10.0.0.6");
  EXPECT_EQ(empty->os, "");
  EXPECT_EQ(empty->last_seen, 0);
}

TEST(IpInfoLookup, RequestFailuresGiveTheEmptyRecord) {
  // The last pair succeeds as HTTP but its body is not JSON, which counts as a failed request too.
  for (auto [status, body] : {std::pair{404, "missing"}, std::pair{500, ""}, std::pair{401, ""}, std::pair{200, "<html>"}}) {
    ScStandin srv(fixed(status, body, "text/plain"));
    TenableScClient client(srv.creds());
    EXPECT_FALSE(client.ip_info("10.0.0.5", 1)) << status;
  }
  // Nothing listens on this port, so the connection itself fails before there is any status to
  // look at.
  TenableScClient unreachable(creds_for("http://127.0.0.1:" + std::to_string(twtest::free_port())));
  EXPECT_FALSE(unreachable.ip_info("10.0.0.5", 1));
  // The absent record is written as an empty JSON object, not as null.
  EXPECT_EQ(tallywick::sc::to_json(unreachable.ip_info("10.0.0.5", 1)), nlohmann::json::object());
}

// These replies parse as JSON but have the wrong shape, so they must throw. That separates them
// from the "<html>" body above, which gives an absent record.
TEST(IpInfoLookup, WrongShapesAreNotSwallowed) {
  for (const char* reply : {"[]", R"({"response":[1]})", R"({"response":"x"})"}) {
    ScStandin srv(fixed(200, reply));
    TenableScClient client(srv.creds());
    EXPECT_THROW(client.ip_info("10.0.0.5", 1), ScReplyError) << reply;
  }
}

}  // namespace
