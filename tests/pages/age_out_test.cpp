// The age-out what-if through real HTTP: its figures are the stale page's at
// the same days, per repository and in total; bad input and incomplete
// readings are said on the page.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "support/app_harness.h"
#include "support/sc_standin.h"

using twtest::AppHarness;
using twtest::ScFixture;
using twtest::ScStandin;
using twtest::sumip_row;
using json = nlohmann::json;

namespace {

// The extra hour puts the time clearly past the whole day, so the seconds a test takes cannot move
// an address across a limit. days_ago(40) is older than 30 days and stays younger than 60.
long long days_ago(long long days) { return static_cast<long long>(std::time(nullptr)) - days * 86400 - 3600; }

ScFixture estate() {
  ScFixture f = ScFixture()
                    .repository(1, "Corporate LAN",
                                {sumip_row("10.0.0.1", days_ago(10)), sumip_row("10.0.0.2", days_ago(40)),
                                 sumip_row("10.0.0.3", days_ago(70)), sumip_row("10.0.0.4", days_ago(100)),
                                 sumip_row("10.0.0.5", days_ago(200)), sumip_row("10.0.0.6", days_ago(400)),
                                 sumip_row("10.0.0.7", 0)})
                    .repository(2, "DMZ",
                                {sumip_row("10.0.0.1", days_ago(35)), sumip_row("172.16.0.2", days_ago(95)),
                                 sumip_row("172.16.0.3", days_ago(366))});
  f.system = {{"version", "6.4.0"}, {"licensedIPs", "7"}};
  return f;
}

class AgeOut : public ::testing::Test {
 protected:
  // Fetches the target and returns the values its template was last rendered with; html, when
  // given, receives the body. gtest's ASSERT macros cannot be used in a function that returns a
  // value, so a request without an answer returns a null json after the failed expectation.
  json page(const std::string& target, const std::string& tmpl, std::string* html = nullptr) {
    auto r = app.get(target);
    EXPECT_TRUE(r) << target;
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << target;
    if (html) *html = r->body;
    return app.last_context(tmpl);
  }
  // Declared before app, so the home exists when the harness starts and is removed after it has
  // ended.
  twtest::TempHome home;
  AppHarness app;
};

}  // namespace

TEST_F(AgeOut, EveryLifetimeEqualsTheStalePageAtTheSameDays) {
  ScStandin sc(estate());
  sc.use_as_server();
  std::string html;
  json ctx = page("/age-out?days=120", "age_out.html", &html);
  ASSERT_EQ(ctx["loaded"], true) << ctx.dump();
  EXPECT_EQ(ctx["days"], 120);
  EXPECT_EQ(ctx["days_refused"], false);
  // The fixed lifetimes and the entered one, in order.
  const std::vector<long long> days = {30, 60, 90, 120, 180, 365};
  ASSERT_EQ(ctx["totals"].size(), days.size());
  // Worked from the ages in estate(). At 90 days the LAN has 100, 200 and 400, the DMZ 95 and 366:
  // 3 + 2 = 5. At 120 days the 100 and the 95 drop out, which leaves 2 + 1 = 3.
  const std::vector<long long> want_total = {8, 6, 5, 3, 3, 2};
  const std::vector<long long> want_lan = {5, 4, 3, 2, 2, 1};
  for (std::size_t k = 0; k < days.size(); ++k) {
    SCOPED_TRACE(days[k]);
    EXPECT_EQ(ctx["totals"][k]["days"], days[k]);
    EXPECT_EQ(ctx["totals"][k]["value"], want_total[k]);
    EXPECT_EQ(ctx["repos"][0]["cells"][k]["value"], want_lan[k]);
    EXPECT_EQ(ctx["totals"][k]["remaining"], 10 - want_total[k]);
    // ctx is a copy, so these further requests do not change it. They render another template and
    // compare the two pages at the same limit.
    json stale = page("/stale?days=" + std::to_string(days[k]), "stale.html");
    EXPECT_EQ(stale["total_stale"], ctx["totals"][k]["value"]);
  }
  EXPECT_EQ(ctx["totals"][3]["entered"], true);
  EXPECT_EQ(ctx["counted"], 10);
  EXPECT_EQ(ctx["bounds"], false);
  // 10 counted against 7 licensed: 180 days leaves 7, 365 days 8.
  EXPECT_EQ(ctx["longest_lifetime_under"], 180);
  // The chart: now and each lifetime, with the licence drawn.
  ASSERT_TRUE(ctx["chart"].is_object());
  EXPECT_EQ(ctx["chart"]["bars"].size(), days.size() + 1);
  EXPECT_EQ(ctx["chart"]["bars"][0]["value"], 10);
  EXPECT_EQ(ctx["chart"]["licensed"], 7);
  EXPECT_NE(html.find("class=\"licensed-line\""), std::string::npos);
  // Reached from the licence page, which the navigation marks while it is shown.
  EXPECT_NE(html.find("href=\"/license\" aria-current=\"page\""), std::string::npos);

  auto records = twtest::audit_records(home);
  json rec;
  // Picked by action and not by position, since the stale pages were requested after the what-if.
  for (const auto& r : records)
    if (r["action"] == "age_out_view") rec = r;
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["age_out"]["90"], 5);
  EXPECT_EQ(rec["days"], 120);

  auto csv = app.get("/age-out?days=120&format=csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->get_header_value("Content-Type").rfind("text/csv", 0), 0u);
  const std::string& body = csv->body;
  EXPECT_EQ(body.rfind("repository,days,addresses\r\n", 0), 0u) << body;
  EXPECT_NE(body.find("Corporate LAN,90,3\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("DMZ,365,1\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("(all repositories),120,3\r\n"), std::string::npos) << body;
}

// Every page that shows the counted IPs beside the licence draws the figure
// alike: over the licence it is marked, wherever the operator reads it.
TEST_F(AgeOut, TheCountedFigureReadsAsOnEveryLicencePage) {
  ScStandin sc(estate());
  sc.use_as_server();
  // The pattern accepts further classes after "value", so a figure drawn without "bad" is still
  // found, and the comparison with want then shows what was drawn instead.
  const std::regex figure(R"(<div class="value[^"]*" data-figure="counted">[^<]*</div>)");
  const std::string want = R"(<div class="value bad" data-figure="counted">10</div>)";
  // The licence page first: the dashboard shows its last reading.
  for (const std::string target : {"/license", "/", "/breakdown", "/reclaim", "/age-out"}) {
    SCOPED_TRACE(target);
    auto r = app.get(target);
    ASSERT_TRUE(r);
    // The match points into r->body, so the response has to live as long as m does.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r->body, m, figure));
    EXPECT_EQ(m.str(), want);
  }
}

TEST_F(AgeOut, ADayCountItCannotUseGivesTheDefaultAndSaysSo) {
  ScStandin sc(estate());
  sc.use_as_server();
  // Not a number, a fraction, zero, a negative, a number of days that is too large, and one that
  // does not fit in 64 bits.
  for (const char* bad : {"abc", "1.5", "0", "-3", "3651", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    std::string html;
    json ctx = page(std::string("/age-out?days=") + bad, "age_out.html", &html);
    EXPECT_EQ(ctx["days"], 60);
    EXPECT_EQ(ctx["days_refused"], true);
    // The page gets back the text as typed, not a number made from it.
    EXPECT_EQ(ctx["days_entered"], bad);
    EXPECT_NE(html.find("id=\"days-refused\""), std::string::npos);
    EXPECT_NE(html.find("default of 60 days"), std::string::npos);
    EXPECT_EQ(ctx["totals"].size(), 5u);  // 60 is one of the fixed lifetimes
  }
  // Leaving the parameter out is not bad input, so nothing is reported as refused.
  json ctx = page("/age-out", "age_out.html");
  EXPECT_EQ(ctx["days_refused"], false);
}

TEST_F(AgeOut, AnIncompleteReadingGivesBoundsAndNamesWhatIsMissing) {
  ScStandin sc(estate());
  sc.use_as_server();
  // The DMZ's first page fails, so none of its three rows are read. The other repository is still
  // shown and the page counts as loaded.
  sc.fail_page(2, 0);
  std::string html;
  json ctx = page("/age-out", "age_out.html", &html);
  ASSERT_EQ(ctx["loaded"], true);
  EXPECT_EQ(ctx["bounds"], true);
  // With rows missing, what would remain is unknown, so no lifetime can be said to fit the
  // licence. The member is left out altogether, not set to null.
  EXPECT_FALSE(ctx.contains("longest_lifetime_under"));
  ASSERT_EQ(ctx["examined"]["failed"].size(), 1u);
  EXPECT_EQ(ctx["examined"]["failed"][0]["name"], "DMZ");
  EXPECT_EQ(ctx["repos"][1]["partial"], true);
  EXPECT_NE(html.find("id=\"age-out-bounds\""), std::string::npos);
  EXPECT_NE(html.find("at least"), std::string::npos);
  EXPECT_NE(html.find("DMZ"), std::string::npos);
}
