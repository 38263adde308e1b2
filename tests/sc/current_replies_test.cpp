// The client against bodies recorded from current servers (5.20 to 6.x),
// served unedited: numbers as JSON numbers beside texts, an errored run, a
// repository listing without counts, and the refusals with the server's own
// words and codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/real_replies.h"
#include "support/sc_standin.h"
#include "tallywick/sc/error_hint.h"
#include "tallywick/sc/license_counts.h"

namespace {

using namespace twtest;
using tallywick::sc::ErrorCause;
using tallywick::sc::ScError;
using tallywick::sc::TenableScClient;
using twtest::real_reply;

std::string current(const std::string& name) { return real_reply("current/" + name); }

// Answers each path with a recorded body.
ScStandin::Handler by_path(std::map<std::string, std::string> bodies) {
  return [bodies](const httplib::Request& req, httplib::Response& res) {
    auto it = bodies.find(req.path);
    if (it == bodies.end()) {
      res.status = 404;
      res.set_content("not recorded", "text/plain");
      return;
    }
    res.set_content(it->second, "application/json");
  };
}

TEST(CurrentReplies, StatusAndSystemAsRecorded) {
  ScStandin srv(by_path({{"/rest/system", current("system_5.22.json")},
                         {"/rest/status", current("status_2023.json")},
                         {"/rest/repository", current("repositories_2023.json")},
                         {"/rest/analysis", R"({"response":{"totalRecords":"158","results":[]}})"}}));
  TenableScClient client(srv.creds());
  auto counts = tallywick::sc::read_license_counts(client, 1);
  EXPECT_EQ(counts.facts.sc_version, "5.22.0");
  EXPECT_TRUE(counts.facts.licensed_ips.is_null());
  EXPECT_EQ(counts.facts.mode, "SC");
  ASSERT_TRUE(counts.status.read) << counts.status.error;
  EXPECT_EQ(counts.status.active_ips, 158);  // a JSON number
  EXPECT_EQ(counts.status.licensed_ips, "512");  // text beside it
  EXPECT_EQ(counts.licensed_ips, "512");
  EXPECT_EQ(counts.licensed_source, "status");
  EXPECT_EQ(counts.counted, 158);
  EXPECT_TRUE(counts.complete());
}

TEST(CurrentReplies, RepositoriesWithoutACountReadNotReported) {
  ScStandin srv(by_path({{"/rest/repository", current("repositories_2023.json")}}));
  TenableScClient client(srv.creds());
  auto repos = client.list_repositories();
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].id, 1);
  EXPECT_EQ(repos[0].name, "Local");
  EXPECT_FALSE(repos[0].ip_count_reported);
}

TEST(CurrentReplies, ScanResultsIncludingAnErroredRun) {
  {
    ScStandin srv(by_path({{"/rest/scanResult", current("scan_results_2023.json")}}));
    TenableScClient client(srv.creds());
    auto rows = client.list_scan_results();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, 160);
    EXPECT_EQ(rows[0].scanned_ips, 161);
    EXPECT_EQ(rows[0].finish_time, 1684701030);
    EXPECT_EQ(rows[0].repo_id, 1);
    EXPECT_EQ(rows[0].repo_name, "Local");
    EXPECT_EQ(rows[0].owner, "lmanager");
    EXPECT_EQ(rows[0].scan_id, 0);  // no `scan` member: not asked for
    EXPECT_EQ(rows[1].scanned_ips, 159);
  }
  // The recorded errored run as one row of a listing: progress a list, scan
  // id the number -1, times "-1". It lists, with no scan and no times.
  ordered_json run = ordered_json::parse(current("scan_result_errored_2023.json"))["response"];
  ScStandin srv(by_path({{"/rest/scanResult", envelope({{"usable", ordered_json::array({run})}}).dump()}}));
  TenableScClient client(srv.creds());
  auto rows = client.list_scan_results();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 155);
  EXPECT_EQ(rows[0].status, "Error");
  EXPECT_EQ(rows[0].scan_id, 0);
  EXPECT_EQ(rows[0].start_time, 0);
  EXPECT_EQ(rows[0].import_start, 0);
  EXPECT_EQ(rows[0].import_finish, 0);
  EXPECT_EQ(rows[0].finish_time, 1684433702);
  EXPECT_EQ(rows[0].scanned_ips, 0);
}

TEST(CurrentReplies, DefinitionsAndZonesAsRecorded) {
  ScStandin srv(by_path({{"/rest/scan", current("scan_definitions_2023.json")},
                         {"/rest/zone", current("zones_2023.json")}}));
  TenableScClient client(srv.creds());
  auto scans = client.list_scans();
  ASSERT_EQ(scans.size(), 2u);  // usable and manageable, each id once
  EXPECT_EQ(scans[0].id, 3);
  EXPECT_EQ(scans[1].id, 4);
  EXPECT_EQ(scans[0].schedule, "");
  auto zones = client.list_scan_zones();
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].name, "Default Scan Zone");
  EXPECT_EQ(zones[0].ranges, std::vector<std::string>{"ip"});
  ASSERT_EQ(zones[0].scanners.size(), 1u);
  EXPECT_EQ(zones[0].scanners[0], "RHEL6 Scanner");
  EXPECT_EQ(zones[1].id, 3);
}

// Pages that state neither totalRecords nor returnedRecords: the rows are
// collected until a short page, numbers read as numbers or as text.
TEST(CurrentReplies, PagesWithoutTotalsAreReadToAShortPage) {
  ScStandin srv([](const httplib::Request& req, httplib::Response& res) {
    auto q = ordered_json::parse(req.body)["query"];
    ordered_json rows = ordered_json::array();
    for (long long i = q["startOffset"].get<long long>(); i < std::min<long long>(q["endOffset"].get<long long>(), 2500); ++i)
      rows.push_back({{"ip", "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
                      {"lastUnauthRun", i % 2 ? ordered_json(1700000000 + i) : ordered_json(std::to_string(1700000000 + i))},
                      {"score", i % 2 ? ordered_json(7) : ordered_json("7")}});
    send_json(res, envelope({{"results", rows}}));
  });
  TenableScClient client(srv.creds());
  auto seq = client.list_ips_in_repo(1);
  long long n = 0;
  while (auto row = seq.next()) {
    EXPECT_EQ(row->last_seen, 1700000000 + n);
    EXPECT_EQ(row->score, 7);
    ++n;
  }
  EXPECT_EQ(n, 2500);
  EXPECT_EQ(srv.request_count(), 3u);
}

// The refusals: the status decides that they are failures and the message is
// the client's own; the server's words and code come beside it and name the cause.
TEST(CurrentReplies, RefusalsCarryTheServersWords) {
  struct Case {
    const char* file;
    const char* type;
    const char* words;
    long long code;
    ErrorCause cause;
  } cases[] = {
      {"error_403_bad_keys_5.20.json", "text/html", "", 0, ErrorCause::forbidden},
      {"error_146_scan_result_6.2.json", "application/json",
       "Group #15 does not have access to the Repository that contains the scan result.", 146,
       ErrorCause::no_repository_access},
      {"error_142_no_view.json", "application/json", "Please specify a view for the individual data source.", 142,
       ErrorCause::no_view},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ScStandin srv(fixed(403, current(c.file), c.type));
    TenableScClient client(srv.creds());
    try {
      auto seq = client.list_ips_in_scan_result(6);
      seq.next();
      ADD_FAILURE() << "no error";
    } catch (const ScError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("403 Forbidden", 0), 0u) << e.what();
      EXPECT_EQ(e.server_words().text, c.words);
      EXPECT_EQ(e.server_words().code, c.code);
      EXPECT_EQ(tallywick::sc::classify_error(e.what(), e.server_words().code), c.cause);
    }
  }
}

TEST(CurrentReplies, ServerWordsAreOneTrimmedLineAndNeverAKey) {
  struct Case {
    const char* body;
    const char* words;
    long long code;
  } cases[] = {
      {R"({"error_code":"147","error_msg":"  Scan Result #9\n not found.\r\n"})", "Scan Result #9 not found.", 147},
      {R"({"error_code":1,"error_msg":"line\u0000one\ttwo"})", "line one two", 1},
      {R"({"error_code":null,"error_msg":5})", "", 0},
      {"<html><body>Bad gateway</body></html>", "", 0},
      {R"(["error_msg"])", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = tallywick::sc::read_server_words(c.body);
    EXPECT_EQ(w.text, c.words);
    EXPECT_EQ(w.code, c.code);
  }
  // A server that echoes the key in its words: the words lose it too.
  ScStandin srv(fixed(500, R"({"error_code":5,"error_msg":"bad key )" + std::string(kSimSecretKey) + R"("})"));
  TenableScClient client(srv.creds());
  try {
    client.system();
    ADD_FAILURE() << "no error";
  } catch (const ScError& e) {
    EXPECT_EQ(e.server_words().text.find(kSimSecretKey), std::string::npos);
    EXPECT_NE(e.server_words().text.find("bad key"), std::string::npos);
  }
}

}  // namespace
