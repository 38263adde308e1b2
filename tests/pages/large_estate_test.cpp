// Large estates: every address examined by default, the quick look on request, the same pages whatever
// the concurrency, and streamed progress that stops when the browser leaves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "support/test_env.h"
#include "tallywick/analysis/stale.h"
#include "tallywick/sc/client.h"
#include "tallywick/sc/collect_rows.h"
#include "tallywick/sc/creds.h"
#include "tallywick/web/heavy_views.h"
#include "tallywick/web/page.h"
#include "tallywick/web/render.h"
#include "tallywick/web/stream.h"

namespace {

using nlohmann::json;
using tallywick::sc::ScCreds;
using twtest::AppHarness;

json without_ts(json r) {
  r.erase("ts");
  return r;
}

// A page as the operator finally sees it: without the progress notice a
// streamed page carries, and without the server's clock in its error texts.
std::string settled(std::string text) {
  auto notice = text.find("<div class=\"working\"");
  if (notice != std::string::npos) text.erase(notice, text.find("</div>\n", notice) + 7 - notice);
  // The clock: audit times, and the time a table's data was made.
  static const std::regex clock(R"((timestamp|now)(&quot;|\\?"):\d+)");
  return std::regex_replace(text, clock, "$1$2:0");
}

struct View {
  int status = 0;
  std::string html;
  json ctx;
};

View view(AppHarness& app, const std::string& target, const std::string& tmpl) {
  View v;
  auto r = app.get(target);
  EXPECT_TRUE(r) << target;
  if (!r) return v;
  v.status = r->status;
  v.html = r->body;
  v.ctx = app.last_context(tmpl);
  return v;
}

TEST(LargeEstate, TheDefaultIsTheListAFullReadGivesAndTheQuickLookLeavesOutTheStalest) {
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 2, .hosts = 12000}));
  sc.use_as_server();
  AppHarness app({}, 4);

  // What the server truly holds, read to the end with a plain client.
  tallywick::sc::TenableScClient client(*tallywick::sc::creds::load());
  std::vector<tallywick::sc::IpRow> every;
  for (const auto& repo : client.list_repositories()) {
    auto seq = client.list_ips_in_repo(repo.id, 1000, 1'000'000);
    while (auto row = seq.next()) every.push_back(std::move(*row));
  }
  ASSERT_EQ(every.size(), 24000u);
  auto truly_stale = tallywick::analysis::stale_ips(every, 60, std::nullopt);
  auto truly_untimed = tallywick::analysis::no_timestamp_ips(every);

  // The quick look, asked for: the newest rows of each repository only.
  View first = view(app, "/stale?all=0", "stale.html");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.ctx["examined"]["rows"], 10000);
  EXPECT_EQ(first.ctx["examined"]["cut"].size(), 2u);
  EXPECT_NE(first.html.find("least recently seen"), std::string::npos);
  EXPECT_NE(first.html.find("href=\"/stale\""), std::string::npos);
  EXPECT_LT(first.ctx["total_stale"].get<std::size_t>(), truly_stale.size());
  // The form keeps the quick look; only all=0 asks for it.
  EXPECT_NE(first.html.find("name=\"all\" value=\"0\""), std::string::npos);
  EXPECT_NE(first.html.find("all=0&amp;format=csv"), std::string::npos);
  EXPECT_EQ(twtest::audit_records(home).back()["total_rows_seen"], 10000);

  // By default every address: the list a full read gives.
  for (const char* target : {"/stale", "/stale?all=1", "/stale?all=yes"}) {
    SCOPED_TRACE(target);
    View all = view(app, target, "stale.html");
    ASSERT_EQ(all.status, 200);
    EXPECT_EQ(all.ctx["examined"]["rows"], 24000);
    EXPECT_TRUE(all.ctx["examined"]["cut"].empty());
    EXPECT_EQ(all.ctx["total_stale"], truly_stale.size());
    EXPECT_EQ(all.ctx["total_no_timestamp"], truly_untimed.size());
    EXPECT_GT(truly_stale.size() + truly_untimed.size(), 0u);
    EXPECT_EQ(twtest::audit_records(home).back()["total_rows_seen"], 24000);
    EXPECT_EQ(all.html.find("name=\"all\""), std::string::npos);
    EXPECT_NE(all.html.find("all=0"), std::string::npos) << "the quick look is offered";
  }
  // In the same order: ages count from the moment of the view, so the list is
  // compared only with one that no address's birthday changed during the view.
  bool compared = false;
  for (int attempt = 0; attempt < 3 && !compared; ++attempt) {
    auto before = tallywick::analysis::stale_ips(every, 60, std::nullopt);
    json stale_data = json::parse(view(app, "/stale", "stale.html").ctx["stale_data"].get<std::string>());
    auto after = tallywick::analysis::stale_ips(every, 60, std::nullopt);
    auto ips = [](const auto& list) {
      std::vector<std::string> out;
      for (const auto& r : list) out.push_back(r.ip);
      return out;
    };
    if (ips(before) != ips(after)) continue;
    ASSERT_EQ(stale_data["rows"].size(), after.size());
    for (std::size_t i = 0; i < after.size(); ++i) ASSERT_EQ(stale_data["rows"][i][0], after[i].ip) << i;
    compared = true;
  }
  EXPECT_TRUE(compared) << "an address turned a day older during every view";

  // The IP list examines the whole repository and lists every address it read:
  // the first rows as HTML, every row for the script.
  View ips = view(app, "/repos/1", "ips.html");
  EXPECT_EQ(ips.ctx["examined_rows"], 12000);
  EXPECT_EQ(ips.ctx["row_count"], 12000);
  EXPECT_EQ(ips.ctx["ip_rows"].size(), 200u);
  EXPECT_EQ(json::parse(ips.ctx["ips_data"].get<std::string>())["rows"].size(), 12000u);
  EXPECT_EQ(twtest::audit_records(home).back()["rows_fetched"], 12000);
  View quick = view(app, "/repos/1?all=0", "ips.html");
  EXPECT_EQ(quick.ctx["row_count"], 5000);
  EXPECT_TRUE(quick.ctx["capped"].get<bool>());
  EXPECT_NE(quick.html.find("href=\"/repos/1?all=0&amp;format=csv\""), std::string::npos);
  EXPECT_EQ(twtest::audit_records(home).back()["rows_fetched"], 5000);
}

// Every page that reads repositories side by side gives the same context, HTML
// and audit record at any concurrency, with one repository failing on its
// third page and one count failing.
TEST(LargeEstate, PagesAreTheSameWhateverTheConcurrency) {
  // Repositories of different sizes, repository 1 the largest.
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 6, .sizes = {4680, 1200, 3400, 2000, 600, 2900}}));
  sc.fail_page(3, 2);
  sc.fail_count(4);
  const std::pair<const char*, const char*> pages[] = {{"/repos", "repos.html"},
                                                       {"/stale", "stale.html"},
                                                       {"/stale?all=0", "stale.html"},
                                                       {"/churn", "churn.html"},
                                                       {"/cidr?mask=20", "cidr.html"},
                                                       {"/cidr?all=0", "cidr.html"}};
  std::vector<View> seen[2];
  std::vector<json> records[2];
  const int concurrency[2] = {1, 4};
  // A stale address's age in days is counted from the moment of the view: one
  // may turn a day older between the two passes, and then the pair is viewed again.
  auto same = [&] {
    for (std::size_t i = 0; i < std::size(pages); ++i)
      if (settled(seen[0][i].html) != settled(seen[1][i].html)) return false;
    return records[0] == records[1];
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (int k = 0; k < 2; ++k) {
      seen[k].clear();
      records[k].clear();
      twtest::TempHome home;
      sc.use_as_server();
      AppHarness app({}, concurrency[k]);
      for (const auto& [target, tmpl] : pages) seen[k].push_back(view(app, target, tmpl));
      for (json r : twtest::audit_records(home)) records[k].push_back(json::parse(settled(without_ts(r).dump())));
    }
    if (same()) break;
  }
  for (std::size_t i = 0; i < std::size(pages); ++i) {
    SCOPED_TRACE(pages[i].first);
    EXPECT_EQ(seen[0][i].status, 200);
    // Compared whole; printed only when they differ, as the first differing place.
    for (const auto& [a, b] : {std::pair{settled(seen[0][i].ctx.dump()), settled(seen[1][i].ctx.dump())},
                               std::pair{settled(seen[0][i].html), settled(seen[1][i].html)}}) {
      auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
      EXPECT_TRUE(a == b) << "first difference at " << at << ": " << a.substr(at, 120) << " | "
                          << b.substr(std::min<std::size_t>(at, b.size()), 120);
    }
  }
  EXPECT_EQ(records[0], records[1]);
  // The faults really happened: repository 3 stopped after two pages.
  json failed = seen[0][1].ctx["examined"]["failed"];
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["id"], 3);
  EXPECT_EQ(failed[0]["rows"], 2000);
  bool listed = false;
  for (const auto& row : seen[0][0].ctx["repo_rows"])
    if (row["id"] == 4) listed = row["actual"] == 0;
  EXPECT_TRUE(listed) << "repository 4's failed count shows as 0";
}

// The total limit keeps the first rows in the server's order, whatever the
// concurrency, and says where it was reached.
TEST(LargeEstate, TheTotalLimitKeepsTheFirstRowsInOrder) {
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 4, .hosts = 1800}));
  sc.fail_page(4, 0);
  ScCreds creds = sc.creds();
  std::vector<tallywick::sc::CollectedRows> results;
  for (int c : {1, 2, 4}) {
    tallywick::sc::TenableScClient client(creds);
    tallywick::sc::CollectOptions o;
    o.all = true;
    o.total = 4500;
    o.concurrency = c;
    results.push_back(tallywick::sc::collect_all_rows(client, o));
  }
  for (const auto& r : results) {
    ASSERT_EQ(r.rows.size(), 4500u);
    EXPECT_TRUE(r.total_reached);
    ASSERT_EQ(r.readings.size(), 4u);
    EXPECT_EQ(r.readings[0].rows, 1800);
    EXPECT_EQ(r.readings[1].rows, 1800);
    EXPECT_EQ(r.readings[2].rows, 900);
    EXPECT_FALSE(r.readings[2].unread);
    // Repository 4 fails on its first page, but nothing of it was owed: no error either way.
    EXPECT_TRUE(r.readings[3].unread);
    EXPECT_FALSE(r.readings[3].error);
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
      ASSERT_EQ(r.rows[i].ip, results[0].rows[i].ip) << i;
      ASSERT_EQ(r.rows[i].repository_id, results[0].rows[i].repository_id) << i;
    }
  }
}

// A frame route that takes a while: it allows streaming, then waits.
void slow_routes(tallywick::web::Router& r) {
  using tallywick::web::PageReply;
  using tallywick::web::PageRequest;
  r.add("GET", "/t/slow", [](const PageRequest&) {
    tallywick::web::may_stream("stale.html");
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    return PageReply::page("stale.html", json{{"days", 7}, {"error", "finished <late>"}});
  });
  r.add("GET", "/t/quick", [](const PageRequest&) {
    tallywick::web::may_stream("stale.html");
    return PageReply::page("stale.html", json{{"days", 7}, {"error", "finished <quick>"}});
  });
  r.add("GET", "/t/slow-boom", [](const PageRequest&) -> PageReply {
    tallywick::web::may_stream("stale.html");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    throw std::runtime_error("secret internal detail");
  });
}

TEST(Streaming, ASlowPageSendsItsLayoutAndNoticeFirstAndAQuickOneIsWhole) {
  twtest::TempHome home;
  AppHarness app(slow_routes);
  auto quick = app.get("/t/quick");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  EXPECT_EQ(quick->body.find("class=\"working\""), std::string::npos);
  EXPECT_NE(quick->body.find("finished &lt;quick&gt;"), std::string::npos);

  // The first bytes arrive long before the page is ready, and hold the notice.
  httplib::Client c = app.client();
  std::string body;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration first{};
  auto r = c.Get("/t/slow", [&](const char* data, std::size_t len) {
    if (body.empty()) first = std::chrono::steady_clock::now() - started;
    body.append(data, len);
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(first, std::chrono::milliseconds(800));  // loose: the page itself takes 900 ms
  auto notice = body.find("<div class=\"working\"");
  auto content = body.find("finished &lt;late&gt;");
  ASSERT_NE(notice, std::string::npos);
  ASSERT_NE(content, std::string::npos);
  EXPECT_LT(notice, content);
  // Apart from the notice, the same document as a page sent whole.
  std::string whole = tallywick::web::render_page("stale.html", json{{"days", 7}, {"error", "finished <late>"}});
  auto end_of_notice = body.find("</div>\n", notice);
  std::string seen_whole = body.substr(0, notice) + body.substr(end_of_notice + 7);
  auto at = std::mismatch(seen_whole.begin(), seen_whole.end(), whole.begin(), whole.end()).first - seen_whole.begin();
  EXPECT_TRUE(seen_whole == whole) << at << ": " << seen_whole.substr(at, 200) << "\n---\n" << whole.substr(at, 200);
  EXPECT_EQ(r->get_header_value("Content-Security-Policy").empty(), false);

  // A failure after the first bytes ends the page with the generic words, not the detail.
  auto boom = app.get("/t/slow-boom");
  ASSERT_TRUE(boom);
  EXPECT_NE(boom->body.find("Something went wrong"), std::string::npos);
  EXPECT_EQ(boom->body.find("secret internal detail"), std::string::npos);
  EXPECT_NE(app.get("/t/quick"), nullptr);  // still serving
}

// The bound on how long a client may keep an answer waiting counts the
// client's time only: a streamed page longer than it still arrives whole.
TEST(Streaming, APageLongerThanTheWriteBoundStillArrivesWhole) {
  twtest::TempHome home;
  tallywick::web::AppOptions options;
  options.extra_routes = slow_routes;
  options.bounds.write_deadline = std::chrono::milliseconds(300);
  int port = twtest::free_port();
  auto app = tallywick::web::create_app(options);
  std::thread serving([&] { app->listen(port); });
  twtest::wait_for_port(port);
  twtest::wait_until_running(*app);
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/t/slow");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("class=\"working\""), std::string::npos);
  EXPECT_NE(r->body.find("finished &lt;late&gt;"), std::string::npos);
  app->stop();
  serving.join();
}

TEST(Streaming, ClosingTheConnectionStopsTheRequestsNotYetSent) {
  twtest::TempHome home;
  // 40 repositories at 60 ms a request: about 2.5 s of requests one after another.
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 40, .hosts = 50}));
  sc.delay_every(std::chrono::milliseconds(60));
  sc.use_as_server();
  AppHarness app({}, 1);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(app.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = "GET /stale HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the layout and the notice
  // With room for one heavy view, the next one starts only when the closed
  // one has ended: what came before it is all the closed view ever asked.
  tallywick::web::set_heavy_view_limit(1);
  ::close(fd);
  auto next = app.get("/stale");
  tallywick::web::set_heavy_view_limit(tallywick::web::kDefaultHeavyViews);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);

  const std::vector<std::string> seen = sc.summaries();
  const auto second = std::find(seen.begin() + 1, seen.end(), "GET /rest/repository");
  ASSERT_NE(second, seen.end());
  EXPECT_LT(second - seen.begin(), 41);  // the listing and fewer than the 40 enumerations
  EXPECT_EQ(seen.end() - second, 41);    // the next view read everything
  // Nobody saw the closed view: the only record is the next one's.
  EXPECT_EQ(twtest::audit_records(home).size(), 1u);
}

}  // namespace
