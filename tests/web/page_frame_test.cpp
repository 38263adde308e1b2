// What the frame does for a declared page: the redirect without settings, the
// audit record under the declared action, the CSV download, and a server error
// rendered with the values the page had set, through the one shared alert.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/app_harness.h"
#include "tallywick/audit/record.h"
#include "tallywick/sc/client.h"
#include "tallywick/sc/creds.h"
#include "tallywick/web/page_frame.h"

using namespace tallywick;
using json = nlohmann::json;

namespace {

// Two pages that use the frame differently: one declares settings, a CSV, an audit action and an
// error lead, the other only its template. Their bodies talk to no server and throw the server
// error themselves.
struct Declared {
  std::atomic<int> runs{0};

  void add(web::Router& r) {
    web::PageFrame frame{.template_name = "find.html",
                         .needs_settings = true,
                         .csv_name = "probe",
                         .audit_action = "probe_view",
                         .error_lead = "The probe could not be read."};
    r.add("GET", "/t/declared", web::framed(frame, [this](web::Page& page) -> web::PageReply {
            // Counted first thing in the body, so it stays at zero when the frame answers without
            // running the page.
            ++runs;
            // Set before the possible failure, so that an error page has "kept" to show.
            page.ctx = {{"find_query", "kept"}, {"error", nullptr}};
            // The markup in the message lets a test see that the alert escapes it.
            if (page.req.query_value("fail")) throw sc::ScError("the server said no <b>");
            // Comes after the failure and before the CSV branch: a failed view leaves no record,
            // while a page and its download each leave one.
            page.audit({{"count", 3}});
            if (page.wants_csv()) return page.csv("a,b\r\n1,2\r\n");
            page.ctx["find_query"] = "done";
            return page.render();
          }));
    // A page that names what it was about in its error, and has no CSV.
    r.add("GET", "/t/about", web::framed({.template_name = "find.html"}, [](web::Page& page) -> web::PageReply {
            // The value is passed separately from the sentence, so that the alert can set it apart
            // in its own bdi element.
            page.error_lead("The server could not be asked about", "10.0.0.9");
            // Reached only if the frame takes the request for a download although no CSV name was
            // declared. The 500 makes that visible to the test.
            if (page.wants_csv()) return web::PageReply::text(500, "no CSV was declared");
            throw sc::ScError("refused");
          }));
  }
};

}  // namespace

// The routes point into the declared pages and the server uses the home directory, so both are
// declared before the server and outlive it.
class PageFrame : public ::testing::Test {
 protected:
  twtest::TempHome home;
  Declared declared;
  twtest::AppHarness app{[this](web::Router& r) { declared.add(r); }};

  void store_settings() { sc::creds::save({"http://127.0.0.1:9", "frame-access-fake", "frame-secret-fake"}); }
};

// Missing settings are found before the page body runs, so there is neither a run nor an audit
// record.
TEST_F(PageFrame, WithoutSettingsItRedirectsAndRunsNothing) {
  auto res = app.get("/t/declared");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/settings");
  EXPECT_EQ(declared.runs, 0);
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

// The page and its CSV are two views, hence two records with the same action and count. The
// download's file name contains the csv_name from the declaration.
TEST_F(PageFrame, ThePageIsAuditedUnderItsDeclaredActionAndOffersItsCsv) {
  store_settings();
  auto res = app.get("/t/declared");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(app.last_context("find.html")["find_query"], "done");
  auto csv = app.get("/t/declared?format=csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->body, "a,b\r\n1,2\r\n");
  EXPECT_NE(csv->get_header_value("Content-Disposition").find("tallywick-probe-"), std::string::npos);
  auto records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 2u);
  for (const json& r : records) {
    EXPECT_EQ(r[audit::keys::action], "probe_view");
    EXPECT_EQ(r["count"], 3);
  }
  // Undeclared, ?format=csv is no download.
  auto about = app.get("/t/about?format=csv");
  ASSERT_TRUE(about);
  // The 200 is the page with its error alert: the body skipped the CSV branch and went on to
  // throw.
  EXPECT_EQ(about->status, 200);
}

// An error from the asked server is part of a normal page with status 200, not a failure of this
// one. The frame catches it and renders the template with what the page had set so far.
TEST_F(PageFrame, AServerErrorShowsThePageAsItStoodWithTheSharedAlert) {
  store_settings();
  auto res = app.get("/t/declared?fail=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json ctx = app.last_context("find.html");
  EXPECT_EQ(ctx["find_query"], "kept");
  // The context keeps the message as it was thrown; escaping happens only in the template, as the
  // body check below shows.
  EXPECT_EQ(ctx["error"], "the server said no <b>");
  EXPECT_EQ(ctx["error_lead_html"], "The probe could not be read.");
  EXPECT_NE(res->body.find("<div class=\"alert error\" role=\"alert\"><strong>The probe could not be read.</strong> "
                           "<bdi>the server said no &lt;b&gt;</bdi>"),
            std::string::npos);
  EXPECT_NE(res->body.find("href=\"/diagnostics#probe\""), std::string::npos);  // the help beside it
  EXPECT_TRUE(twtest::audit_records(home).empty());

  auto about = app.get("/t/about");
  ASSERT_TRUE(about);
  // The full stop is added after the value, outside its bdi element, and the message follows in
  // one of its own.
  EXPECT_NE(about->body.find("<strong>The server could not be asked about <bdi>10.0.0.9</bdi>.</strong> "
                             "<bdi>refused</bdi>"),
            std::string::npos);
}
