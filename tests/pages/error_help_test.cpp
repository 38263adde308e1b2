// Every page that shows a server error shows it unchanged, with one line on
// the likely cause and links to Settings and the diagnostics probe.
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "support/test_env.h"
#include "tallywick/sc/creds.h"
#include "tallywick/sc/error_hint.h"

using nlohmann::json;
using tallywick::sc::ScCreds;

namespace {

const std::string kAccess = "AKEY-help-fake-3318";
const std::string kSecret = "SKEY-help-fake-6604";

struct Shown {
  const char* target;
  const char* tmpl;
};
const Shown kPages[] = {
    {"/repos", "repos.html"},           {"/repos/1", "ips.html"},
    {"/repos/1/ip/10.0.0.1", "ip_detail.html"}, {"/license", "license.html"},
    {"/stale", "stale.html"},           {"/churn", "churn.html"},
    {"/cidr", "cidr.html"},             {"/scan-results", "scan_results.html"},
    {"/scan-zones", "scan_zones.html"}, {"/reclaim", "reclaim.html"},
    {"/find?ip=10.0.0.1", "find.html"},
};

// `access_shown`: the settings form shows the access key in its field, as it always does.
void expect_help(const std::string& body, const std::string& error, const std::string& cause,
                 bool access_shown = false) {
  const std::string hint(tallywick::sc::error_hint(tallywick::sc::classify_error(error)));
  ASSERT_FALSE(hint.empty());
  EXPECT_NE(body.find("data-cause=\"" + cause + "\""), std::string::npos);
  // The hint's text as the page escapes it: only apostrophes occur.
  std::string escaped;
  for (char c : hint) escaped += c == '\'' ? std::string("&#39;") : std::string(1, c);
  EXPECT_NE(body.find(escaped), std::string::npos) << hint;
  EXPECT_NE(body.find("<a href=\"/settings\">Open Settings</a>"), std::string::npos);
  EXPECT_NE(body.find("<a href=\"/diagnostics#probe\">Run the diagnostics probe</a>"), std::string::npos);
  if (!access_shown) {
    EXPECT_EQ(body.find(kAccess), std::string::npos);
  }
  EXPECT_EQ(body.find(kSecret), std::string::npos);
}

}  // namespace

TEST(ErrorHelp, EveryServerPageShowsTheMessageWithItsHintAndLinks) {
  twtest::TempHome home;
  twtest::AppHarness app;
  // The URL typed without a scheme: the client refuses it before sending.
  tallywick::sc::creds::save(ScCreds{"sc.example", kAccess, kSecret, true, ""});
  for (const Shown& page : kPages) {
    SCOPED_TRACE(page.target);
    auto res = app.get(page.target);
    ASSERT_TRUE(res);
    json ctx = app.last_context(page.tmpl);
    ASSERT_TRUE(ctx["error"].is_string()) << ctx.dump();
    const std::string error = ctx["error"];
    EXPECT_EQ(error.rfind("InvalidURL: ", 0), 0u) << error;  // the client's message, unchanged
    EXPECT_EQ(ctx["error_help"]["cause"], "bad_url");
    expect_help(res->body, error, "bad_url");
  }

  // The diagnostics probe and the settings test show the same help.
  auto res = app.get("/diagnostics");
  ASSERT_TRUE(res);
  expect_help(res->body, app.last_context("diagnostics.html")["sc_probe"]["error"], "bad_url");
  EXPECT_NE(res->body.find("id=\"probe\""), std::string::npos);

  twtest::ScStandin refusing(twtest::ScFixture::probe({{"version", "6.4.5"}}, {{"username", "ana"}}));
  res = app.post_form("/settings/sc", {{"url", refusing.url()}, {"access_key", kAccess}, {"secret_key", kSecret}});
  ASSERT_TRUE(res);
  std::string error = app.last_context("settings.html")["error"];
  EXPECT_EQ(error.rfind("Connection failed: 401 Unauthorized", 0), 0u) << error;
  expect_help(res->body, error.substr(std::string("Connection failed: ").size()), "unauthorized", true);
}

TEST(ErrorHelp, AnErrorWithoutAKnownCauseStillLinksToSettingsAndTheProbe) {
  twtest::TempHome home;
  twtest::AppHarness app;
  twtest::ScStandin sc(twtest::fixed(500, "server fault", "text/plain"));
  sc.use_as_server();
  auto res = app.get("/repos");
  ASSERT_TRUE(res);
  json ctx = app.last_context("repos.html");
  EXPECT_EQ(ctx["error"].get<std::string>().rfind("HTTP 500 from repository", 0), 0u) << ctx["error"];
  EXPECT_EQ(ctx["error_help"]["cause"], "other");
  EXPECT_EQ(ctx["error_help"]["hint"], "");
  EXPECT_NE(res->body.find("data-cause=\"other\""), std::string::npos);
  EXPECT_EQ(res->body.find("class=\"error-hint\""), std::string::npos);
  EXPECT_NE(res->body.find("<a href=\"/diagnostics#probe\">"), std::string::npos);
}

// What the server said itself stands beside the message on every page, once,
// escaped and on one line; its error_code names causes the status cannot.
TEST(ErrorHelp, TheServersOwnWordsStandBesideTheMessage) {
  twtest::TempHome home;
  twtest::AppHarness app;
  twtest::ScStandin sc(twtest::fixed(500, R"({"error_code":12,"error_msg":"Database <locked>\n  try later\n"})"));
  sc.use_as_server();
  std::vector<Shown> pages(std::begin(kPages), std::end(kPages));
  pages.push_back({"/breakdown", "breakdown.html"});
  pages.push_back({"/arrivals", "arrivals.html"});
  pages.push_back({"/age-out", "age_out.html"});
  const std::string said = "The server said: “<bdi>Database &lt;locked&gt; try later</bdi>” (error 12)";
  for (const Shown& page : pages) {
    SCOPED_TRACE(page.target);
    auto res = app.get(page.target);
    ASSERT_TRUE(res);
    json ctx = app.last_context(page.tmpl);
    ASSERT_TRUE(ctx["error"].is_string()) << ctx.dump();
    EXPECT_EQ(ctx["error"].get<std::string>().rfind("HTTP 500 from ", 0), 0u) << ctx["error"];
    std::size_t at = res->body.find(said);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) {
      EXPECT_EQ(res->body.find(said, at + 1), std::string::npos);
    }
  }

  // A 403 whose code says the group cannot see the repository: that cause, not the generic permission advice.
  twtest::ScStandin group(twtest::fixed(
      403, R"({"error_code":146,"error_msg":"Group #15 does not have access to the Repository that contains the scan result.\n"})"));
  group.use_as_server();
  auto res = app.get("/scan-results");
  ASSERT_TRUE(res);
  json ctx = app.last_context("scan_results.html");
  EXPECT_EQ(ctx["error"].get<std::string>().rfind("403 Forbidden", 0), 0u);
  EXPECT_EQ(ctx["error_help"]["cause"], "no_repository_access");
  EXPECT_NE(res->body.find("Group #15 does not have access to the Repository that contains the scan result.</bdi>”"),
            std::string::npos);
  EXPECT_NE(res->body.find("share the repository with your group"), std::string::npos);
}
