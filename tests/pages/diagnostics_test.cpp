// The diagnostics page and its text report, over real HTTP against stand-in servers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "support/test_env.h"
#include "tallywick/build_identity.h"
#include "tallywick/sc/creds.h"
#include "tallywick/pages/diagnostics_report.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tallywick::sc::ScCreds;
using twtest::ScFixture;
using twtest::ScStandin;

namespace {

const std::string k401 =
    "401 Unauthorized \u2014 API key invalid or user lacks permission. Check Access Key + Secret Key in Settings.";

// Line ends stay attached, so a carriage return or a missing final line feed shows up as a
// difference. "a\nb" gives "a\n" and "b", and an empty text gives no lines at all.
std::vector<std::string> lines_with_ends(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// The timestamp is fixed and the count carries n, so a test can tell by the count which line it
// got back.
std::string audit_line(int n) {
  return R"({"action": "scan_zones", "count": )" + std::to_string(n) + R"(, "ts": "2026-01-31T09:30:00+00:00"})" + "\n";
}

// The parts of the report that differ between tests. The rest comes from the build identity, the
// platform helpers and the temporary home, so a check needs just these five strings.
struct Expect {
  std::string url_line;     // value after "SC URL:     "
  std::string keys;         // "set" / "missing"
  std::string verify;       // "True" / "False" / "(n/a)"
  std::string probe;        // value after "SC probe:   "
  std::string tail;         // exact bytes after the tail header
};

class Diagnostics : public ::testing::Test {
 protected:
  // Gives the path without creating anything. Tests rely on the file being absent until they write
  // it.
  fs::path log() const { return home.data_dir() / "audit.jsonl"; }

  // Fetches the report and compares it line by line with the expected text.
  void check_report(const Expect& e) {
    auto res = app.get("/diagnostics/download");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    EXPECT_TRUE(std::regex_match(res->get_header_value("Content-Disposition"),
                                 std::regex(R"(attachment; filename="tallywick-diagnostics-\d{8}-\d{6}\.txt")")))
        << res->get_header_value("Content-Disposition");

    const std::string& body = res->body;
    std::smatch m;
    std::string first = body.substr(0, body.find('\n'));
    // The dash is written as its three UTF-8 bytes because std::regex works on single chars here.
    // The group leaves out the +00:00 offset, which the pattern itself demands.
    ASSERT_TRUE(std::regex_match(first, m,
                                 std::regex("=== Tallywick diagnostics \xE2\x80\x94 "
                                            R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\+00:00 ===)")))
        << first;
    // Zeroed first because strptime fills in just the fields it parses. timegm then reads the
    // result as UTC, matching the offset in the header, whatever the machine's time zone.
    std::tm tm{};
    ASSERT_TRUE(strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tm));
    EXPECT_LE(std::abs(static_cast<long long>(timegm(&tm)) - static_cast<long long>(std::time(nullptr))), 30);

    const auto& id = tallywick::build_identity();
    // The header line is copied from the reply because its time changes from run to run; the
    // checks above have already covered its form and its age. Everything after it is built
    // independently of the reply.
    std::string expected = first + "\n" + "\n" +
                           "Product:    " + id.product + "\n" +
                           "Version:    " + id.version + "\n" +
                           "Commit:     " + id.commit + "\n" +
                           "Built at:   " + id.built_at + "\n" +
                           "Runtime:    " + tallywick::pages::runtime_word() + "\n" +
                           "Platform:   " + tallywick::pages::platform_line() + "\n" +
                           "Data dir:   " + home.data_dir().string() + "\n" +
                           "Portable:   False\n" +
                           "SC URL:     " + e.url_line + "\n" +
                           "SC keys:    " + e.keys + "\n" +
                           "verify_tls: " + e.verify + "\n" +
                           "\n" +
                           "SC probe:   " + e.probe + "\n" +
                           "\n" +
                           "=== Audit log tail (last 50 entries, oldest first) ===\n" + e.tail;
    auto got = lines_with_ends(body);
    auto want = lines_with_ends(expected);
    // Runs to the longer of the two lengths, so surplus or absent lines are reported by number and
    // do not go unnoticed.
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i)
      EXPECT_EQ(i < got.size() ? got[i] : "<missing>", i < want.size() ? want[i] : "<extra>") << "report line " << i + 1;
    EXPECT_EQ(body, expected);
  }

  json page() {
    auto res = app.get("/diagnostics");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    html = res ? res->body : "";
    return app.last_context("diagnostics.html");
  }

  // Built before the app and destroyed after it, since members are created in order of declaration
  // and destroyed in reverse.
  twtest::TempHome home;
  twtest::AppHarness app;
  std::string html;
};

}  // namespace

TEST(DiagnosticsFacts, RuntimeAndPlatformWords) {
  EXPECT_TRUE(std::regex_match(tallywick::pages::runtime_word(), std::regex(R"((gcc|clang)-\d+\.\d+\.\d+)")))
      << tallywick::pages::runtime_word();
  EXPECT_TRUE(std::regex_match(tallywick::pages::platform_line(), std::regex(R"(Linux \S+ \S+)")))
      << tallywick::pages::platform_line();
}

TEST_F(Diagnostics, NoSettingsNoLog) {
  json ctx = page();
  std::set<std::string> keys;
  for (auto it = ctx.begin(); it != ctx.end(); ++it) keys.insert(it.key());
  // The whole set of keys is compared, so a new value handed to the template fails here until it
  // is added on purpose.
  EXPECT_EQ(keys, (std::set<std::string>{"product", "version", "commit", "built_at", "runtime", "platform", "data_dir",
                                         "portable", "sc_url", "sc_user_key_set", "sc_probe", "audit_tail",
                                         "audit_path", "audit_read_error", "append_failure", "append_failing"}));
  EXPECT_TRUE(ctx["append_failure"].is_null());  // nothing was lost
  EXPECT_TRUE(ctx["audit_read_error"].is_null());
  const auto& id = tallywick::build_identity();
  EXPECT_EQ(ctx["product"], id.product);
  EXPECT_EQ(ctx["version"], id.version);
  EXPECT_EQ(ctx["commit"], id.commit);
  EXPECT_EQ(ctx["built_at"], id.built_at);
  EXPECT_EQ(ctx["runtime"], tallywick::pages::runtime_word());
  EXPECT_EQ(ctx["platform"], tallywick::pages::platform_line());
  EXPECT_EQ(ctx["data_dir"], home.data_dir().string());
  EXPECT_EQ(ctx["portable"], false);
  // With no settings saved the URL is null. A stored but empty URL reads as an empty string
  // instead, and the report tells the two apart as well.
  EXPECT_EQ(ctx["sc_url"], nullptr);
  EXPECT_EQ(ctx["sc_user_key_set"], false);
  EXPECT_EQ(ctx["sc_probe"], nullptr);
  EXPECT_EQ(ctx["audit_tail"], json::array());
  EXPECT_EQ(ctx["audit_path"], log().string());

  // A log that does not exist gives the "(audit log empty)" line. A log that exists with no bytes
  // gives nothing after the header, as the next test checks.
  check_report({"(not configured)", "missing", "(n/a)", "skipped (no credentials configured)", "(audit log empty)\n"});
  EXPECT_FALSE(fs::exists(log()));  // neither view nor report writes a record
}

TEST_F(Diagnostics, IncompleteSettingsMakeNoProbe) {
  ScStandin sc(ScFixture::probe({{"version", "6.4.5"}}, {{"username", "analyst"}}));
  // The secret is empty, so the keys count as missing although an access key is stored. The
  // trailing slash must show up unchanged in both outputs.
  tallywick::sc::creds::save(ScCreds{sc.url() + "/", "test-access", "", false, "a note"});
  twtest::write_file(log(), "");  // an empty log: the header and nothing after it

  json ctx = page();
  EXPECT_EQ(ctx["sc_url"], sc.url() + "/");
  EXPECT_EQ(ctx["sc_user_key_set"], false);
  EXPECT_EQ(ctx["sc_probe"], nullptr);
  EXPECT_EQ(ctx["audit_tail"], json::array());
  check_report({sc.url() + "/", "missing", "False", "skipped (no credentials configured)", ""});
  // Page and report have both been fetched by now, so neither of them contacted the server.
  EXPECT_TRUE(sc.paths().empty());

  // An empty stored URL leaves the label alone on its line.
  tallywick::sc::creds::save(ScCreds{"", "test-access", "test-secret", true, ""});
  ctx = page();
  EXPECT_EQ(ctx["sc_url"], "");
  // Both keys are stored this time, yet the report says missing: without a URL the settings are
  // not complete. The verify_tls value is still shown, because settings do exist.
  check_report({"", "missing", "True", "skipped (no credentials configured)", ""});
}

TEST_F(Diagnostics, FailingProbe) {
  ScStandin sc(ScFixture::probe({{"version", "6.4.5"}}, {{"username", "analyst"}}));
  tallywick::sc::creds::save(ScCreds{sc.url(), "test-access", "wrong-secret", true, ""});

  json ctx = page();
  EXPECT_EQ(ctx["sc_user_key_set"], true);
  // The page gives the bare error text, and the report puts "FAILED" and a dash before the same
  // text.
  EXPECT_EQ(ctx["sc_probe"], json({{"ok", false}, {"error", k401}}));
  check_report({sc.url(), "set", "True", "FAILED \u2014 " + k401, "(audit log empty)\n"});
  // whoami is never asked after a failed system.
  EXPECT_EQ(sc.paths(), (std::vector<std::string>{"/rest/system", "/rest/system"}));
  EXPECT_FALSE(fs::exists(log()));

  ScStandin broken(ScFixture::probe(json::object(), {{"username", "analyst"}}));
  broken.answer("GET", "/rest/system", twtest::ScReply{500, "boom"});
  tallywick::sc::creds::save(ScCreds{broken.url(), "test-access", "test-secret", true, ""});
  ctx = page();
  EXPECT_EQ(ctx["sc_probe"], json({{"ok", false}, {"error", "HTTP 500 from system: boom"}}));
  // One path, not two, because this part fetches the page and not the report.
  EXPECT_EQ(broken.paths(), (std::vector<std::string>{"/rest/system"}));
}

TEST_F(Diagnostics, PassingProbeAndATailWithoutFinalLineEnd) {
  ScStandin sc(ScFixture::probe({{"version", "6.4.5"}, {"buildId", "x"}}, {{"username", "analyst"}, {"firstname", "Ana"}}));
  tallywick::sc::creds::save(ScCreds{sc.url(), "test-access", "test-secret", false, ""});
  // 60 lines; the last 50 hold a bad line and a CRLF line and end without a line feed.
  std::string text, tail;
  for (int n = 1; n <= 60; ++n) {
    std::string line = n == 30 ? "not json\n" : n == 40 ? audit_line(n).insert(audit_line(n).size() - 1, "\r") : audit_line(n);
    if (n == 60) line.pop_back();
    text += line;
    if (n > 10) tail += line;
  }
  twtest::write_file(log(), text);

  json ctx = page();
  EXPECT_EQ(ctx["sc_probe"], json({{"ok", true}, {"version", "6.4.5"}, {"user", "analyst"}}));
  ASSERT_EQ(ctx["audit_tail"].size(), 49u);
  EXPECT_EQ(ctx["audit_tail"][0]["count"], 60);  // newest first on the page
  EXPECT_EQ(ctx["audit_tail"][48]["count"], 11);
  // The report copies the tail as raw bytes: the bad line, the carriage return and the absent
  // final line feed must all survive.
  check_report({sc.url(), "set", "False", "OK \u2014 version 6.4.5, user analyst", tail});
  EXPECT_EQ(sc.paths(), (std::vector<std::string>{"/rest/system", "/rest/currentUser", "/rest/system",
                                                  "/rest/currentUser"}));
  // Compares content, not mere existence, so an appended record would be caught even though the
  // file was there before.
  EXPECT_EQ(twtest::read_file(log()), text);  // no record written
}

TEST_F(Diagnostics, ProbeValuesKeepTheirTypeAndMissingOnesReadNone) {
  ScStandin sc(ScFixture::probe({{"version", 6}}, {{"firstname", "Ana"}}));
  tallywick::sc::creds::save(ScCreds{sc.url(), "test-access", "test-secret", true, ""});
  json ctx = page();
  // The number 6 must stay a number in the context. The user name is absent from the reply, so it
  // is null here and reads None in the report.
  EXPECT_EQ(ctx["sc_probe"], json({{"ok", true}, {"version", 6}, {"user", nullptr}}));
  check_report({sc.url(), "set", "True", "OK \u2014 version 6, user None", "(audit log empty)\n"});
}

TEST_F(Diagnostics, UnreadableLog) {
  // A directory in the log's place makes reading fail even for a root user, which removing read
  // permission would not do.
  fs::create_directories(log());
  json ctx = page();
  EXPECT_EQ(ctx["audit_tail"], json::array());
  check_report({"(not configured)", "missing", "(n/a)", "skipped (no credentials configured)",
                "(could not read audit log: Is a directory)\n"});
}

TEST_F(Diagnostics, NeverShowsKeysOrNote) {
  const std::string access = "AKEY-qv7-fake-7731", secret = "SKEY-qv7-fake-9902", note = "NOTE-qv7-private-4410";
  ScStandin sc(ScFixture::probe({{"version", "6.4.5"}}, {{"username", "analyst"}}, access, secret));
  tallywick::sc::creds::save(ScCreds{sc.url(), access, secret, true, note});
  twtest::write_file(log(), audit_line(1));

  json ctx = page();
  // A failed probe would end the test here, since the checks below are meant for output produced
  // after a successful login.
  ASSERT_EQ(ctx["sc_probe"]["ok"], true);
  auto report = app.get("/diagnostics/download");
  ASSERT_TRUE(report);
  // Each of the three values is searched for in the page's HTML and in the report. The context is
  // checked for the access key afterwards, because a value could be handed to the template without
  // being printed.
  for (const std::string* text : {&html, &report->body})
    for (const auto& value : {access, secret, note}) EXPECT_EQ(text->find(value), std::string::npos) << value;
  EXPECT_EQ(ctx.dump().find(access), std::string::npos);
  EXPECT_NE(report->body.find("SC probe:   OK"), std::string::npos);
}

TEST_F(Diagnostics, ProbeGivesUpAfterEightSeconds) {
  twtest::SilentListener silent;
  tallywick::sc::creds::save(ScCreds{silent.url(), "test-access", "test-secret", true, ""});

  json ctx = page();
  ASSERT_EQ(ctx["sc_probe"]["ok"], false);
  // The limit is read from the error text and not measured with a clock, so a slow machine does
  // not break the test.
  EXPECT_NE(ctx["sc_probe"]["error"].get<std::string>().find("8 seconds"), std::string::npos) << ctx["sc_probe"];
}
