// The addresses one stored scan result holds: the "individual" analysis query,
// paged and lazy like the repository enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "support/sc_standin.h"
#include "tallywick/sc/result_addresses.h"
#include "support/test_env.h"

namespace {

using namespace twtest;
using tallywick::sc::IpRow;
using tallywick::sc::ScError;
using tallywick::sc::ScReplyError;
using tallywick::sc::TenableScClient;

using Windows = std::vector<std::pair<long long, long long>>;

std::vector<IpRow> drain(tallywick::sc::IpRowSequence& seq) {
  std::vector<IpRow> rows;
  while (auto r = seq.next()) rows.push_back(*r);
  return rows;
}

// A server whose scan result 17 holds `total` addresses; any other id is
// answered as the server answers an unknown result.
ScStandin::Handler result_17(long long total, int failing_page = -1) {
  return [=](const httplib::Request& req, httplib::Response& res) {
    auto body = ordered_json::parse(req.body);
    if (body.value("scanID", "") != "17") {
      res.status = 404;
      res.set_content(R"({"error_code":147,"error_msg":"Scan Result #)" + body.value("scanID", "") + R"( not found"})",
                      "application/json");
      return;
    }
    long long start = body["query"]["startOffset"].get<long long>();
    long long end = body["query"]["endOffset"].get<long long>();
    if (start / (end - start) == failing_page) {
      res.status = 500;
      res.set_content("page broke", "text/plain");
      return;
    }
    ordered_json rows = ordered_json::array();
    for (long long i = start; i < std::min(end, total); ++i)
      rows.push_back({{"ip", "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256)}});
    send_json(res, envelope({{"totalRecords", std::to_string(total)}, {"results", rows}}));
  };
}

Windows windows(const ScStandin& srv) {
  Windows out;
  for (const auto& r : srv.requests()) {
    auto q = ordered_json::parse(r.body)["query"];
    out.emplace_back(q["startOffset"].get<long long>(), q["endOffset"].get<long long>());
  }
  return out;
}

TEST(ScanResultAddresses, RequestBodyNamesTheResultAsText) {
  ScStandin srv(result_17(1));
  TenableScClient client(srv.creds());
  auto seq = client.list_ips_in_scan_result(17);
  auto rows = drain(seq);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ip, "10.9.0.0");
  EXPECT_EQ(rows[0].repository_id, 0);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/rest/analysis");
  EXPECT_EQ(reqs[0].body,
            R"({"type":"vuln","sourceType":"individual","scanID":"17","view":"all",)"
            R"("query":{"tool":"sumip","type":"vuln","scanID":"17","view":"all","startOffset":0,"endOffset":1000,"filters":[]}})");
}

TEST(ScanResultAddresses, PagesLazilyUntilAShortPage) {
  struct Case {
    long long total;
    Windows want;
  };
  for (const Case& c : {Case{2500, {{0, 1000}, {1000, 2000}, {2000, 3000}}}, Case{2000, {{0, 1000}, {1000, 2000}, {2000, 3000}}},
                        Case{0, {{0, 1000}}}}) {
    ScStandin srv(result_17(c.total));
    TenableScClient client(srv.creds());
    auto seq = client.list_ips_in_scan_result(17);
    EXPECT_EQ(srv.request_count(), 0u);  // nothing before the first row is asked for
    EXPECT_EQ(static_cast<long long>(drain(seq).size()), c.total);
    EXPECT_EQ(windows(srv), c.want) << c.total;
  }
  // The cap bounds a server that never ends, as for repositories.
  ScStandin endless([](const httplib::Request& req, httplib::Response& res) {
    auto q = ordered_json::parse(req.body)["query"];
    ordered_json rows = ordered_json::array();
    for (long long i = q["startOffset"].get<long long>(); i < q["endOffset"].get<long long>(); ++i)
      rows.push_back({{"ip", "10.0.0.1"}});
    send_json(res, envelope({{"results", rows}}));
  });
  TenableScClient client(endless.creds());
  auto seq = client.list_ips_in_scan_result(17, 100, 300);
  EXPECT_EQ(drain(seq).size(), 300u);
  EXPECT_EQ(endless.request_count(), 3u);
}

TEST(ScanResultAddresses, FailuresFollowTheRepositoryRules) {
  {
    // An unknown or deleted result: the server's refusal as an ScError, at the first row.
    ScStandin srv(result_17(10));
    TenableScClient client(srv.creds());
    auto seq = client.list_ips_in_scan_result(99);
    std::string error = sc_error_of([&] { seq.next(); });
    EXPECT_EQ(error, R"(HTTP 404 from analysis: {"error_code":147,"error_msg":"Scan Result #99 not found"})");
    EXPECT_FALSE(seq.next());
  }
  {
    // A failing second page arrives after every row of the first.
    ScStandin srv(result_17(2500, 1));
    TenableScClient client(srv.creds());
    auto seq = client.list_ips_in_scan_result(17);
    std::size_t received = 0;
    std::string error = sc_error_of([&] {
      while (seq.next()) ++received;
    });
    EXPECT_EQ(received, 1000u);
    EXPECT_EQ(error, "HTTP 500 from analysis: page broke");
  }
  for (const char* reply : {R"({"response":[1]})", R"([])", R"({"response":{"results":"x"}})"}) {
    ScStandin srv(fixed(200, reply));
    TenableScClient client(srv.creds());
    auto seq = client.list_ips_in_scan_result(17);
    EXPECT_THROW(seq.next(), ScReplyError) << reply;
  }
  ScStandin html(fixed(200, "<html>", "text/html"));
  TenableScClient client(html.creds());
  auto seq = client.list_ips_in_scan_result(17);
  EXPECT_EQ(sc_error_of([&] { seq.next(); }).rfind("Non-JSON response from analysis: ", 0), 0u);
}

// A reading with more distinct addresses than the run scanned is not that
// result's own data; where the run's count is not stated, nothing is judged.
TEST(ScanResultAddresses, AReadingLargerThanTheRunIsUnreadable) {
  using tallywick::sc::implausible_reading;
  struct Case {
    std::vector<std::string> ips;
    long long scanned;
    std::optional<std::string> why;
  } cases[] = {
      {{"a", "b"}, 2, std::nullopt},
      {{"a", "a", "b"}, 2, std::nullopt},  // repeats are one address
      {{"a", "b", "c"}, 0, std::nullopt},  // not stated
      {{"a", "b", "c"}, 2,
       "the server answered this per-result query with more addresses than the run scanned: 3 of 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(implausible_reading(c.ips, c.scanned), c.why) << c.scanned;

  ScStandin srv(result_17(5));
  TenableScClient client(srv.creds());
  tallywick::sc::ScanResultRow small, stated, unstated;
  small.id = stated.id = unstated.id = 17;
  small.scanned_ips = 1;
  stated.scanned_ips = 5;
  auto held = tallywick::sc::read_result_addresses(client, {small, stated, unstated}, 2);
  ASSERT_EQ(held.size(), 3u);
  EXPECT_FALSE(held[0].read);
  EXPECT_EQ(held[0].size(), 0u);
  EXPECT_EQ(held[0].error, "the server answered this per-result query with more addresses than the run scanned: 5 of 1");
  EXPECT_TRUE(held[1].read);
  EXPECT_EQ(held[1].size(), 5u);
  EXPECT_TRUE(held[2].read);
}

// A server that is not there fails every result alike: the reading ends with
// one failure that says how much it left, not one line per result.
TEST(ScanResultAddresses, AServerThatIsGoneEndsTheReadingOnce) {
  tallywick::sc::ScCreds gone;
  {
    ScStandin srv(result_17(1));
    gone = srv.creds();
  }  // nothing listens on its port now
  std::vector<tallywick::sc::ScanResultRow> results(6);
  for (auto& r : results) r.id = 17;
  for (int concurrency : {1, 3}) {
    TenableScClient client(gone);
    try {
      tallywick::sc::read_result_addresses(client, results, concurrency);
      ADD_FAILURE() << "read without a server, concurrency " << concurrency;
    } catch (const tallywick::sc::ScUnreachable& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("ConnectionRefused", 0), 0u) << what;
      EXPECT_EQ(what.find("ConnectionRefused", 1), std::string::npos) << what;
      EXPECT_NE(what.find("6 of 6 requests of this view were not answered"), std::string::npos) << what;
    }
  }
}

TEST(ScanResultAddresses, AgainstTheSimulatorIncludingADeletedResult) {
  ScStandin sc(ScFixture::estate({.repos = 1, .hosts = 1600}));
  TenableScClient client(sc.creds());
  const ScFixture estate = sc.fixture();
  auto held = [](const nlohmann::json& r) { return std::stoll(r["scannedIPs"].get<std::string>()); };
  // The newest nightly run sees most hosts: more than one page of them.
  const auto& biggest =
      *std::max_element(estate.scan_results.begin(), estate.scan_results.end(),
                        [&](const nlohmann::json& a, const nlohmann::json& b) { return held(a) < held(b); });
  ASSERT_GT(held(biggest), 1000);
  auto seq = client.list_ips_in_scan_result(std::stoll(biggest["id"].get<std::string>()));
  std::set<std::string> ips;
  while (auto row = seq.next()) ips.insert(row->ip);
  EXPECT_EQ(static_cast<long long>(ips.size()), held(biggest));

  long long id = std::stoll(estate.scan_results[0]["id"].get<std::string>());
  client.delete_scan_result(id);
  auto gone = client.list_ips_in_scan_result(id);
  std::string error = sc_error_of([&] { gone.next(); });
  EXPECT_EQ(error.rfind("HTTP 404 from analysis: ", 0), 0u) << error;
  EXPECT_NE(error.find("Scan Result #" + std::to_string(id) + " not found"), std::string::npos) << error;
}

}  // namespace
