// The pages in front of a Tenable.sc stand-in that is broken or hostile on
// purpose: replies nested far too deep, names that are not UTF-8, error pages
// that echo the request headers. Each page answers, and the application goes
// on serving.
#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "support/test_env.h"
#include "tallywick/sc/creds.h"

namespace {

using nlohmann::json;
using twtest::ScRequest;
using twtest::ScReply;
using twtest::repo_row;
using twtest::sc_ok;

const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');
const std::string kReplacement = "\xEF\xBF\xBD";

// What a sound server answers; `deep` picks the one request answered with a
// reply nested far too deep instead.
ScReply answer(const ScRequest& c, const std::function<bool(const ScRequest&)>& deep) {
  const bool d = deep && deep(c);
  if (c.path == "/rest/repository")
    return d ? ScReply{200, R"({"response":[{"id":"1","name":)" + kDeep + "}]}"}
             : sc_ok(json::array({repo_row(1, "alpha", 1)}));
  if (c.path == "/rest/system")
    return d ? ScReply{200, R"({"response":{"version":"6.4.0","license":)" + kDeep + "}}"}
             : sc_ok({{"version", "6.4.0"}, {"licensedIPs", "100"}});
  if (c.path == "/rest/currentUser") return sc_ok({{"username", "op"}, {"firstname", ""}, {"lastname", ""}});
  if (c.path == "/rest/zone")
    return d ? ScReply{200, R"({"response":[{"id":1,"name":"z","scanners":[{"name":)" + kDeep + "}]}]}"}
             : sc_ok(json::array());
  if (c.path == "/rest/scanResult")
    return d ? ScReply{200, R"({"response":{"usable":[{"id":"1","name":)" + kDeep + "}]}}"}
             : sc_ok({{"usable", json::array()}});
  if (c.is_count()) return sc_ok({{"totalRecords", "1"}, {"results", json::array()}});
  if (d) return {200, R"({"response":{"totalRecords":"1","results":[{"ip":)" + kDeep + "}]}}"};
  return sc_ok({{"totalRecords", "1"}, {"results", json::array({{{"ip", "10.0.0.1"}, {"lastUnauthRun", "0"}}})}});
}

TEST(HostileServer, DeepRepliesEndWith500AndTheApplicationGoesOnServing) {
  twtest::TempHome home;
  auto path_is = [](const char* p) { return [p](const ScRequest& c) { return c.path == p; }; };
  auto ip_page = [](const ScRequest& c) { return c.is_ip_page(); };
  struct Case {
    const char* target;
    std::function<bool(const ScRequest&)> deep;
  };
  const std::vector<Case> cases = {
      {"/repos", path_is("/rest/repository")},  {"/license", path_is("/rest/system")},
      {"/scan-zones", path_is("/rest/zone")},   {"/scan-results", path_is("/rest/scanResult")},
      {"/stale", ip_page},                      {"/repos/1", ip_page},
      {"/churn", path_is("/rest/repository")},
  };
  twtest::AppHarness app;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    twtest::ScStandin sc([&](const ScRequest& call) { return answer(call, c.deep); });
    sc.use_as_server();
    auto res = app.get(c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body.find("[[[["), std::string::npos);
    auto again = app.get("/settings");
    ASSERT_TRUE(again) << "the application stopped serving";
    EXPECT_EQ(again->status, 200);
  }
  // Nothing failed is recorded as done.
  for (const json& rec : twtest::audit_records(home)) EXPECT_NE(rec["action"], "stale_scan");

  // Just within the bound, the whole road to the page copes: the licence page
  // shows the system record whole.
  const std::string within = std::string(500, '[') + "\"core\"" + std::string(500, ']');
  twtest::ScStandin sc([&](const ScRequest& c) {
    if (c.path == "/rest/system") return ScReply{200, R"({"response":{"version":"6.4.0","odd":)" + within + "}}"};
    return answer(c, nullptr);
  });
  sc.use_as_server();
  auto res = app.get("/license");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("core"), std::string::npos);
}

// One old host's name in Latin-1 must not make its whole repository vanish
// from the analyses.
TEST(HostileServer, ANameThatIsNotUtf8KeepsItsRepositoryOnTheStalePage) {
  twtest::TempHome home;
  twtest::ScStandin sc([](const ScRequest& c) -> ScReply {
    if (c.path == "/rest/repository") return sc_ok(json::array({repo_row(1, "alpha"), repo_row(2, "beta")}));
    if (c.filter_repo() == 1)
      return {200,
              "{\"response\":{\"totalRecords\":\"3\",\"results\":["
              "{\"ip\":\"10.0.0.1\",\"netbiosName\":\"GOOD\",\"lastUnauthRun\":\"0\"},"
              "{\"ip\":\"10.0.0.2\",\"netbiosName\":\"CAF\xC9-PC\",\"dnsName\":\"x\\udc00\",\"lastUnauthRun\":\"0\"},"
              "{\"ip\":\"10.0.0.3\",\"lastUnauthRun\":\"0\"}]}}"};
    return sc_ok({{"totalRecords", "1"}, {"results", json::array({{{"ip", "10.9.0.1"}, {"lastUnauthRun", "0"}}})}});
  });
  sc.use_as_server();
  twtest::AppHarness app;
  auto res = app.get("/stale?days=30");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("stale.html");
  EXPECT_EQ(ctx["error"], nullptr);
  EXPECT_EQ(ctx["total_no_timestamp"], 4);
  std::vector<std::string> netbios;
  for (const json& e : ctx["no_timestamp"]) netbios.push_back(e["netbios"]);
  EXPECT_NE(std::find(netbios.begin(), netbios.end(), "CAF" + kReplacement + "-PC"), netbios.end());
  auto records = twtest::audit_records(home);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["total_rows_seen"], 4);
}

// A proxy error page that echoes the request headers: the key must not reach
// the settings page, the audit log, or the diagnostics.
TEST(HostileServer, AnEchoedKeyReachesNoPageAndNoRecord) {
  const std::string access = "FAKEACCESS00000000000000000000cc";
  const std::string secret = "FAKESECRET00000000000000000000dd";
  twtest::ScStandin echo;
  echo.answer_raw("GET", ".*", [](const httplib::Request& req, httplib::Response& res) {
    std::string out = "<html><body><h1>502 Bad Gateway</h1><pre>";
    for (const auto& [name, value] : req.headers) out += name + ": " + value + "\n";
    res.status = 502;
    res.set_content(out + "</pre></body></html>", "text/html");
  });

  twtest::TempHome home;
  twtest::AppHarness app;
  std::string url = echo.url();
  auto saved = app.post_form("/settings/sc", {{"url", url}, {"access_key", access}, {"secret_key", secret}});
  ASSERT_TRUE(saved);
  std::string error = app.last_context("settings.html").value("error", "");
  EXPECT_NE(error.find("HTTP 502 from system"), std::string::npos) << error;
  EXPECT_NE(error.find("[redacted]"), std::string::npos) << error;

  EXPECT_EQ(error.find(access.substr(0, 10)), std::string::npos) << error;
  // The form shows the access key it was given, by design; never the secret.
  EXPECT_EQ(saved->body.find(secret.substr(0, 10)), std::string::npos);

  // Stored settings that point at the same server, for the pages that read it.
  tallywick::sc::creds::save({url, access, secret, true, ""});
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* target : {"/diagnostics", "/diagnostics/download", "/repos", "/scan-zones", "/audit"}) {
    auto res = app.get(target);
    ASSERT_TRUE(res) << target;
    texts.emplace_back(target, res->body);
  }
  texts.emplace_back("audit.jsonl", twtest::read_file(home.data_dir() / "audit.jsonl"));
  for (const auto& [what, text] : texts) {
    EXPECT_EQ(text.find(access.substr(0, 10)), std::string::npos) << what;
    EXPECT_EQ(text.find(secret.substr(0, 10)), std::string::npos) << what;
  }
  EXPECT_NE(texts.back().second.find("[redacted]"), std::string::npos);
}

// A server that spells the secret in ways a plain search misses: a member
// *name* of the system record (escaped in the reply), escapes in a failure's
// body, percent-encoding, another letter case and invisible characters inside
// values. No spelling reaches a page, a CSV, the audit log or the report.
TEST(HostileServer, NoSpellingOfTheSecretLeavesTheProgram) {
  const std::string access = "FAKEACCESS11111111111111111111aa";
  const std::string secret = "FakeSecret22222222222222222222bb";
  auto escaped = [](const std::string& s) {
    std::string out;
    char buf[8];
    for (unsigned char c : s) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
    return out;
  };
  auto percent = [](const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
    return out;
  };
  std::string upper = secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string hidden;  // a zero-width space and a soft hyphen between the characters
  for (std::size_t i = 0; i < secret.size(); ++i) hidden += (i ? (i % 2 ? "\u200B" : "\u00AD") : "") + secret.substr(i, 1);

  twtest::ScStandin sc;
  // The system record, as raw JSON text: the escaped name must stay escaped on the wire.
  sc.answer("GET", "/rest/system",
            twtest::sc_status(200, R"({"error_code":0,"response":{"version":"6.1","licenseStatus":"Valid",)"
                                   R"("activeIPs":"10","licensedIPs":"100",")" +
                                       escaped(secret) + R"(":"named by the key","owner":")" + percent(secret) +
                                       R"(","site":")" + upper + R"(","motd":")" + hidden + R"("}})"));
  sc.answer("GET", "/rest/zone", twtest::sc_status(500, "zone store broke: " + escaped(secret) + " / " + percent(secret)));
  sc.answer("GET", "/rest/scanResult",
            twtest::sc_ok({{"usable", json::array({{{"id", "4"}, {"name", upper}, {"finishTime", "100"},
                                                   {"scan", {{"id", "1"}, {"name", hidden}}}}})},
                           {"manageable", json::array()}}));

  twtest::TempHome home;
  twtest::AppHarness app;
  tallywick::sc::creds::save({sc.url(), access, secret, true, ""});
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* target : {"/license", "/scan-zones", "/scan-results", "/scan-results?format=csv", "/audit",
                             "/diagnostics", "/diagnostics/download"}) {
    auto res = app.get(target);
    ASSERT_TRUE(res) << target;
    texts.emplace_back(target, res->body);
  }
  texts.emplace_back("audit.jsonl", twtest::read_file(home.data_dir() / "audit.jsonl"));
  EXPECT_NE(texts[0].second.find("named by the key"), std::string::npos) << "the record is still shown";
  EXPECT_NE(texts[1].second.find("zone store broke"), std::string::npos) << "the failure is still shown";

  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  const std::string probe = lower(secret.substr(0, 12));
  for (const auto& [what, text] : texts) {
    std::string folded = lower(text);
    EXPECT_EQ(folded.find(probe), std::string::npos) << what;
    EXPECT_EQ(folded.find(lower(escaped(secret.substr(0, 6)))), std::string::npos) << what;
    EXPECT_EQ(folded.find(lower(percent(secret.substr(0, 6)))), std::string::npos) << what;
    EXPECT_EQ(text.find(secret.substr(0, 1) + "\u200B" + secret.substr(1, 1)), std::string::npos) << what;
    EXPECT_EQ(text.find(secret.substr(0, 1) + "\xE2\x80\x8B" + secret.substr(1, 1)), std::string::npos) << what;
    EXPECT_EQ(folded.find(lower(access.substr(0, 12))), std::string::npos) << what;
  }
}

// Rows that are not a list end the page, but the page names the cause, as the
// arrivals page names an unreadable result, instead of a bare "Something went wrong".
TEST(HostileServer, RowsThatAreNoListAreNamedOnThePage) {
  twtest::TempHome home;
  twtest::ScStandin sc([](const ScRequest& c) -> ScReply {
    if (c.path == "/rest/repository") return sc_ok(json::array({repo_row(1, "Main", 1)}));
    if (c.path == "/rest/system") return sc_ok({{"version", "6.4.0"}, {"licensedIPs", "100"}});
    if (c.path == "/rest/status") return sc_ok(json::object());
    if (c.path == "/rest/scanResult") return sc_ok({{"usable", json::array()}});
    if (c.path == "/rest/zone") return sc_ok(json::array());
    return {200, R"({"response":{"totalRecords":"1","results":"not a list"}})"};
  });
  sc.use_as_server();
  twtest::AppHarness app;
  for (const char* target : {"/stale", "/breakdown", "/age-out"}) {
    auto res = app.get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_NE(res->body.find("The reply from the server was not what this page reads"), std::string::npos)
        << target << "\n" << res->body.substr(res->body.size() > 1500 ? res->body.size() - 1500 : 0);
  }
}

}  // namespace
