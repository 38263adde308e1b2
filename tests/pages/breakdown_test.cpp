// The breakdown page (/breakdown): every counted address in one cause against
// a stand-in server, its CSV forms, its audit record, and how it says what it
// could not read.
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "support/test_env.h"
#include "tallywick/sc/creds.h"

namespace {

using nlohmann::json;
using twtest::ScReply;
using twtest::ScRequest;
using twtest::repo_row;
using twtest::sc_ok;
using twtest::sc_status;
using twtest::sumip_row;

long long days_ago(long long d) { return static_cast<long long>(std::time(nullptr)) - d * 86400 - 3600; }

// One stored scan run. In every_cause two runs share a scan name and a repository and differ in
// finish, which is what makes one of them the older run. The status stands last with a default, so
// fixtures can leave it out of their braces.
struct Result {
  long long id;
  std::string scan_name;
  long long finish;
  long long repo;
  std::vector<std::string> ips;
  int status = 200;  // of its address query
};

struct Estate {
  std::map<long long, std::vector<json>> rows;  // sumip rows per repository id
  std::vector<Result> results;
  json zones = json::array();
  json licensed = "5";
};

// Ids, times and counts go out as strings. The scannedIPs figure is taken from ips, so the listing
// agrees with the address query. The status is left out on purpose of the row: a failing run is
// still listed and fails once its addresses are asked for.
json listing_row(const Result& r) {
  return {{"id", std::to_string(r.id)},
          {"name", "run"},
          {"status", "Completed"},
          {"finishTime", std::to_string(r.finish)},
          {"scannedIPs", std::to_string(r.ips.size())},
          {"repository", {{"id", std::to_string(r.repo)}, {"name", "Repo " + std::to_string(r.repo)}}},
          {"owner", {{"username", "secops"}}},
          {"scan", {{"id", "5"}, {"name", r.scan_name}}}};
}

// The handler keeps its own copy of the estate, so a change made to the caller's Estate after this
// call does not reach the server. Tests therefore edit zones and results first and call serve
// afterwards.
twtest::ScStandin::Answer serve(Estate e) {
  return [e](const ScRequest& c) -> ScReply {
    if (c.path == "/rest/system") return sc_ok({{"version", "6.4.0"}, {"licensedIPs", e.licensed}});
    if (c.path == "/rest/status") return sc_ok(json::object());
    if (c.path == "/rest/zone") return sc_ok(e.zones);
    if (c.path == "/rest/repository") {
      json list = json::array();
      for (const auto& [id, rows] : e.rows) list.push_back(repo_row(id, "Repo " + std::to_string(id), rows.size()));
      return sc_ok(list);
    }
    if (c.path == "/rest/scanResult" && c.method == "GET") {
      json usable = json::array();
      for (const auto& r : e.results) usable.push_back(listing_row(r));
      return sc_ok({{"usable", usable}});
    }
    // This branch must stand before the general analysis branch below, since both share a path and
    // differ only in sourceType. In the other order a query for one run's addresses would be
    // answered with repository rows.
    if (c.path == "/rest/analysis" && c.json_body.value("sourceType", "") == "individual") {
      for (const auto& r : e.results) {
        if (c.json_body.value("scanID", "") != std::to_string(r.id)) continue;
        // The failure is checked once the run has matched, so one broken run leaves the address
        // queries of the others working.
        if (r.status >= 400) return sc_status(r.status, "scanner database locked", "text/plain");
        json rows = json::array();
        // The end offset is exclusive and may lie past the data: with five addresses and offsets 0
        // to 1000 the loop stops after index 4, while totalRecords still says 5.
        for (long long i = c.start_offset(); i < c.end_offset() && i < static_cast<long long>(r.ips.size()); ++i)
          rows.push_back({{"ip", r.ips[static_cast<std::size_t>(i)]}});
        return sc_ok({{"totalRecords", std::to_string(r.ips.size())}, {"results", rows}});
      }
      return sc_status(404, R"({"error_code":147,"error_msg":"Scan Result not found"})");
    }
    if (c.path == "/rest/analysis") {
      auto it = e.rows.find(c.filter_repo());
      std::vector<json> none;
      // An unknown repository is answered as an empty one, not as an error. The empty vector is a
      // named local because rows is a reference and needs something that outlives this line.
      const auto& rows = it == e.rows.end() ? none : it->second;
      json page = json::array();
      // A negative start offset is raised to 0, because the cast to an unsigned index would
      // otherwise turn it into a huge one.
      for (long long i = std::max(0LL, c.start_offset()); i < c.end_offset() && i < static_cast<long long>(rows.size()); ++i)
        page.push_back(rows[static_cast<std::size_t>(i)]);
      return sc_ok({{"totalRecords", std::to_string(rows.size())}, {"returnedRecords", page.size()}, {"results", page}});
    }
    // A request no branch expects gets a 400 that names it, so a new call made by the app shows up
    // as a failure instead of as empty data.
    return sc_status(400, "unexpected request " + c.method + " " + c.target);
  };
}

// Every cause holds something: by hand, reclaim 1, stale 1, churn 1, outside
// the zones 1, in no stored result 2, current 2; 8 counted against 5 licensed.
Estate every_cause() {
  Estate e;
  // Ages are a little more than the number written: days_ago also takes off 3600 seconds, so
  // days_ago(1) is 25 hours back. The age in whole days then stays as written while the test runs.
  // Seven rows here and one in repository 2 make the 8 counted.
  e.rows[1] = {
      sumip_row("10.0.0.1", days_ago(200)),            // only in an older run (and stale): reclaim
      sumip_row("10.0.0.2", days_ago(100), "old-box"),  // stale, kept by the newest run
      sumip_row("10.0.0.3", days_ago(10), "pc1"),       // pc1's older address
      sumip_row("10.0.0.4", days_ago(5), "pc1"),        // pc1's latest: current
      sumip_row("192.168.5.5", days_ago(3)),            // outside the office zone
      sumip_row("10.0.0.6", days_ago(2)),               // in no stored result
      sumip_row("10.0.0.7", days_ago(1)),               // current
  };
  e.rows[2] = {sumip_row("10.0.0.1", days_ago(1))};  // the same IP elsewhere: in no result of its repository
  e.results = {
      {12, "Nightly", 200, 1, {"10.0.0.2", "10.0.0.3", "10.0.0.4", "192.168.5.5", "10.0.0.7"}},
      {11, "Nightly", 100, 1, {"10.0.0.1", "10.0.0.3"}},
  };
  e.zones = json::array({{{"id", "1"}, {"name", "Office"}, {"ipList", "10.0.0.0/24"}}});
  return e;
}

// Keyed by cause, so a comparison of the whole map also fails on a cause that is missing or new.
// Addresses that were counted but not read are not among the causes; they stand in the context's
// own not_read field.
std::map<std::string, long long> counts(const json& ctx) {
  std::map<std::string, long long> out;
  for (const auto& c : ctx["causes"]) out[c["key"].get<std::string>()] = c["count"].get<long long>();
  return out;
}

// The bound is the text put before a figure, with its trailing space, such as "up to ". An empty
// string means the figure is exact.
std::map<std::string, std::string> bounds(const json& ctx) {
  std::map<std::string, std::string> out;
  for (const auto& c : ctx["causes"]) out[c["key"].get<std::string>()] = c["bound"].get<std::string>();
  return out;
}

class BreakdownPage : public ::testing::Test {
 protected:
  // Gives the template context for figures and leaves the HTML in last_body for checks on wording.
  // Both belong to the latest call, so a test that views twice must check the first page before it
  // fetches the second. A request without a response gives a null context.
  json view(const std::string& path = "/breakdown") {
    auto res = app.get(path);
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200);
    last_body = res->body;
    return app.last_context("breakdown.html");
  }
  std::string csv(const std::string& path) {
    auto res = app.get(path);
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200);
    return res->body;
  }

  // The home is declared before the app, so it is built first and destroyed last, and the app
  // never runs without it.
  twtest::TempHome home;
  twtest::AppHarness app;
  std::string last_body;
};

TEST_F(BreakdownPage, EveryCauseMatchesAHandCountAndTheyAddUpToTheCount) {
  twtest::ScStandin sc(serve(every_cause()));
  sc.use_as_server();
  json ctx = view();
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  using M = std::map<std::string, long long>;
  EXPECT_EQ(counts(ctx), (M{{"reclaim", 1}, {"stale", 1}, {"churn", 1}, {"outside_zones", 1}, {"no_result", 2},
                            {"current", 2}}));
  EXPECT_EQ(ctx["counted"], 8);
  EXPECT_EQ(ctx["exact"], true);
  EXPECT_EQ(ctx["over_by"], 3);
  // Shares are taken of the overage, not of the count: 8 counted less 5 licensed is 3 over, and 2
  // of 3 is 66.7. Index 4 is no_result, so this also pins the order of the causes.
  EXPECT_EQ(ctx["causes"][4]["share"], "66.7");
  for (const auto& [key, bound] : bounds(ctx)) EXPECT_EQ(bound, "") << key;
  // Plain figures: each cause against the counted total, and where removing it
  // would bring the count; a part of the overage is never more than all of it.
  const json& no_result = ctx["causes"][4];
  // The same 2 addresses are 25.0 percent of the 8 counted. Without them 6 remain, which is still
  // 1 over the 5 licensed.
  EXPECT_EQ(no_result["share_of_counted"], "25.0");
  EXPECT_EQ(no_result["after"], 6);
  EXPECT_EQ(no_result["after_over_by"], 1);
  EXPECT_EQ(no_result["part_of_overage"], true);
  EXPECT_EQ(ctx["causes"][5]["has_after"], false);  // the current assets stay
  EXPECT_EQ(last_body.find("Share of the overage"), std::string::npos);
  EXPECT_NE(last_body.find("<bdi>66.7</bdi> % of the overage of 3"), std::string::npos);
  EXPECT_NE(last_body.find("they add up to the 8 counted IPs"), std::string::npos);
  EXPECT_NE(last_body.find("href=\"/stale?days=60&amp;all=1\""), std::string::npos);
  EXPECT_NE(last_body.find("aria-current=\"page\">Breakdown"), std::string::npos);

  // Cause 1 is the reclaim page's total on the same server.
  ASSERT_EQ(app.get("/reclaim")->status, 200);
  EXPECT_EQ(app.last_context("reclaim.html")["total_slots"], ctx["causes"][0]["count"]);

  auto records = twtest::audit_records(home);
  json rec;
  // The loop keeps the last matching record. It is read before the CSV requests below, so the
  // record comes from the single page view above.
  for (const auto& r : records)
    if (r.value("action", "") == "breakdown_view") rec = r;
  ASSERT_TRUE(rec.is_object());
  // The record also carries not_read, at 0, which the page's list of causes does not hold.
  EXPECT_EQ(rec["causes"], json({{"reclaim", 1}, {"stale", 1}, {"churn", 1}, {"outside_zones", 1}, {"no_result", 2},
                                 {"current", 2}, {"not_read", 0}}));
  EXPECT_EQ(rec["days"], 60);
  EXPECT_EQ(rec["actual_ips_seen"], 8);
  EXPECT_EQ(rec["complete"], true);

  // The CSV: a line per cause, then the addresses of one cause.
  std::string table = csv("/breakdown?format=csv");
  EXPECT_EQ(table.substr(0, table.find("\r\n")), "cause,addresses,share_of_overage,bound,title,lever");
  EXPECT_NE(table.find("\r\nreclaim,1,33.3,exact,"), std::string::npos);
  EXPECT_NE(table.find("\r\ncurrent,2,66.7,exact,"), std::string::npos);
  EXPECT_EQ(csv("/breakdown?format=csv&cause=no_result"),
            "repository_id,ip,cause\r\n1,10.0.0.6,no_result\r\n2,10.0.0.1,no_result\r\n");
  // A cause no breakdown has is refused, never answered with the whole table.
  for (const char* cause : {"zzz", ""}) {
    // The empty value matters as much as the unknown one: a cause parameter that is present but
    // empty is not treated as if it had been left out.
    auto res = app.get(std::string("/breakdown?format=csv&cause=") + cause);
    ASSERT_TRUE(res) << cause;
    EXPECT_EQ(res->status, 400) << cause;
    EXPECT_NE(res->body.find("No such cause"), std::string::npos) << cause;
  }
}

TEST_F(BreakdownPage, ABadDayCountFallsBackOnTheDefaultAndSaysSo) {
  twtest::ScStandin sc(serve(every_cause()));
  sc.use_as_server();
  // The cases cover text, zero, a negative, a fraction and a number of twenty digits, which is too
  // large for a 64-bit integer. Each must come back unchanged in days_entered.
  for (const char* bad : {"abc", "0", "-5", "1.5", "99999999999999999999"}) {
    json ctx = view(std::string("/breakdown?days=") + bad);
    EXPECT_EQ(ctx["days"], 60) << bad;
    EXPECT_EQ(ctx["days_refused"], true) << bad;
    EXPECT_EQ(ctx["days_entered"], bad) << bad;
    EXPECT_NE(last_body.find("id=\"days-refused\""), std::string::npos) << bad;
    EXPECT_NE(last_body.find("default of 60 days"), std::string::npos) << bad;
  }
  json ctx = view("/breakdown?days=150");
  EXPECT_EQ(ctx["days_refused"], false);
  EXPECT_EQ(last_body.find("id=\"days-refused\""), std::string::npos);
  EXPECT_EQ(counts(ctx)["stale"], 0);
  EXPECT_EQ(counts(ctx)["current"], 3);
}

TEST_F(BreakdownPage, AZoneRangeThatCannotBeReadIsNamedAndBoundsTheZoneCause) {
  Estate e = every_cause();
  e.zones.push_back({{"id", "2"}, {"name", "Lab"}, {"ipList", "lab-hosts.example"}});
  twtest::ScStandin sc(serve(e));
  sc.use_as_server();
  json ctx = view();
  ASSERT_EQ(ctx["unread_ranges"].size(), 1u);
  EXPECT_EQ(ctx["unread_ranges"][0]["zone_name"], "Lab");
  EXPECT_EQ(ctx["unread_ranges"][0]["range"], "lab-hosts.example");
  EXPECT_NE(last_body.find("lab-hosts.example"), std::string::npos);
  EXPECT_EQ(ctx["exact"], false);
  EXPECT_EQ(bounds(ctx)["outside_zones"], "up to ");
  EXPECT_EQ(bounds(ctx)["current"], "at least ");
  EXPECT_EQ(bounds(ctx)["reclaim"], "");
  EXPECT_EQ(counts(ctx)["outside_zones"], 1);  // the readable zone still decides
}

TEST_F(BreakdownPage, AResultThatCannotBeReadIsNamedAndTheFiguresAreBounds) {
  Estate e = every_cause();
  e.results.push_back({13, "Weekly", 50, 1, {"10.0.0.6"}, 500});
  twtest::ScStandin sc(serve(e));
  sc.use_as_server();
  json ctx = view();
  EXPECT_EQ(ctx["results_unreadable"], true);
  ASSERT_EQ(ctx["unreadable"].size(), 1u);
  EXPECT_EQ(ctx["unreadable"][0]["id"], 13);
  EXPECT_EQ(ctx["exact"], false);
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(bounds(ctx), (M{{"reclaim", "up to "}, {"stale", "at least "}, {"churn", "at least "},
                            {"outside_zones", "at least "}, {"no_result", "about "}, {"current", "at least "}}));
  EXPECT_NE(last_body.find("<bdi>up to </bdi>1"), std::string::npos);
  std::string table = csv("/breakdown?format=csv");
  // The CSV has its own spelling of a bound: "up to " on the page is up_to here, and an empty
  // bound is exact.
  EXPECT_NE(table.find("\r\nreclaim,1,33.3,up_to,"), std::string::npos);
}

TEST_F(BreakdownPage, ACountThatFailedGivesNoShareAndEveryFigureIsALowerBound) {
  twtest::ScStandin sc(serve(every_cause()));
  sc.answer("POST", "/rest/analysis", [inner = serve(every_cause())](const ScRequest& c) -> ScReply {
    // Fails just the count query of repository 2. Its row queries and everything about repository
    // 1 still reach the inner handler, so the page has causes to show but no trustworthy total to
    // take shares of.
    if (c.is_count() && c.filter_repo() == 2) return sc_status(500, "count broke", "text/plain");
    return inner(c);
  });
  sc.use_as_server();
  json ctx = view();
  EXPECT_EQ(ctx["count_incomplete"], true);
  EXPECT_EQ(ctx["shares"], false);
  EXPECT_EQ(ctx["exact"], false);
  for (const auto& [key, bound] : bounds(ctx)) EXPECT_EQ(bound, "at least ") << key;
  EXPECT_NE(last_body.find("id=\"count-incomplete\""), std::string::npos);
  EXPECT_EQ(last_body.find("data-figure=\"headroom\""), std::string::npos);
}

TEST_F(BreakdownPage, AddressesTheRowsDoNotHoldAreShownApartSoTheSumStaysTheCount) {
  Estate e = every_cause();
  twtest::ScStandin sc(serve(e));
  // The server counts two more in repository 2 than its rows give.
  sc.answer("POST", "/rest/analysis", [inner = serve(e)](const ScRequest& c) -> ScReply {
    // Repository 2 claims 3 addresses and its rows give 1, so the count is 7 plus 3, and 2 of
    // those 10 cannot be put under a cause.
    if (c.is_count() && c.filter_repo() == 2) return sc_ok({{"totalRecords", "3"}});
    return inner(c);
  });
  sc.use_as_server();
  json ctx = view();
  EXPECT_EQ(ctx["counted"], 10);
  EXPECT_EQ(ctx["not_read"], 2);
  long long sum = ctx["not_read"].get<long long>();
  for (const auto& [key, n] : counts(ctx)) sum += n;
  EXPECT_EQ(sum, 10);
  EXPECT_EQ(ctx["exact"], false);
  EXPECT_NE(last_body.find("data-cause=\"not_read\""), std::string::npos);
}

}  // namespace

namespace {

// Against a whole estate with its recent imports (one an accidental wide sweep):
// the causes add up to the counted total exactly, and the first is Reclaim's
// total on the same server, read by the same code.
TEST(BreakdownSimulator, TheCausesAddUpToTheCountAndTheFirstIsReclaimsTotal) {
  twtest::TempHome home;
  twtest::AppHarness app(nullptr, 4);
  twtest::ScStandin sc(twtest::ScFixture::estate({.hosts = 300, .recent_imports = true}));
  sc.use_as_server();

  ASSERT_EQ(app.get("/breakdown")->status, 200);
  json ctx = app.last_context("breakdown.html");
  ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
  // The sum below needs an exact breakdown, because addresses counted but not read would be
  // missing from the causes.
  ASSERT_EQ(ctx["exact"], true);
  long long sum = 0;
  for (const auto& c : ctx["causes"]) sum += c["count"].get<long long>();
  EXPECT_EQ(sum, ctx["counted"].get<long long>());
  // The expected total is worked out from the fixture itself, so the page is not merely checked
  // against its own sum.
  EXPECT_EQ(ctx["counted"], twtest::counted_ips(sc.fixture()));

  ASSERT_EQ(app.get("/reclaim")->status, 200);
  EXPECT_EQ(app.last_context("reclaim.html")["total_slots"], ctx["causes"][0]["count"]);
  // Old runs and long-unseen hosts are both in the estate (its churned
  // addresses sit in older runs, so Reclaim takes them first).
  for (int k = 0; k < 2; ++k) EXPECT_GT(ctx["causes"][k]["count"].get<long long>(), 0) << ctx["causes"][k]["key"];
}

}  // namespace

// Replies are asked for gzip-compressed: a server that compresses and one
// that ignores the ask give the same pages and downloads.
TEST_F(BreakdownPage, AServerThatCompressesAndOneThatDoesNotGiveTheSamePages) {
  const std::vector<std::string> downloads = {"/breakdown?format=csv", "/breakdown?format=csv&cause=current",
                                              "/reclaim?format=csv",   "/arrivals?format=csv&days=3650",
                                              "/stale?format=csv",     "/cidr?format=csv"};
  std::map<bool, std::vector<std::string>> seen;
  std::map<bool, json> causes;
  const Estate estate = every_cause();  // one moment for both servers' times
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "ignores Accept-Encoding" : "compresses");
    twtest::ScStandin sc(serve(estate));
    if (plain) sc.ignore_accept_encoding();
    sc.use_as_server();
    // What the stand-in sends to a client that asks for gzip.
    httplib::Client probe("127.0.0.1", sc.port());
    // With decompression left on, the client would unpack the body by itself. Turning it off
    // leaves the reply as it was sent.
    probe.set_decompress(false);
    auto raw = probe.Get("/rest/zone", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->get_header_value("Content-Encoding"), plain ? "" : "gzip");

    json ctx = view();
    ASSERT_TRUE(ctx["error"].is_null()) << ctx["error"];
    causes[plain] = ctx["causes"];
    for (const auto& d : downloads) seen[plain].push_back(csv(d));
    // The requests seen include the probe's own, which asks for gzip too. The check covers what
    // the app sent for the page and for all the downloads.
    for (const auto& r : sc.requests()) {
      if (r.path.rfind("/rest/", 0) == 0) {
        EXPECT_EQ(r.header("Accept-Encoding"), "gzip") << r.target;
      }
    }
  }
  EXPECT_EQ(causes[false], causes[true]);
  for (std::size_t i = 0; i < downloads.size(); ++i) EXPECT_EQ(seen[false][i], seen[true][i]) << downloads[i];
  // Equal results alone would also hold if both servers had led to the same broken output, so one
  // known line is checked as well.
  EXPECT_NE(seen[false][0].find("\r\nreclaim,1,33.3,exact,"), std::string::npos);
}
