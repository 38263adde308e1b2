// Finding an address: the navigation's search asks the server only through the
// IP filter of the findings query and lands on the address's detail page.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/app_harness.h"
#include "support/sc_standin.h"

using json = nlohmann::json;
using twtest::ScRequest;
using twtest::ScReply;
using twtest::sc_ok;
using twtest::sc_status;

namespace {

struct Filters {
  std::string ip;
  long long repo = -1;
};

Filters filters_of(const ScRequest& c) {
  Filters f;
  for (const auto& x : c.json_body["query"]["filters"]) {
    if (x["id"] == "ip") f.ip = x["value"].get<std::string>();
    if (x["id"] == "repository") f.repo = std::stoll(x["value"][0]["id"].get<std::string>());
  }
  return f;
}

class Find : public ::testing::Test {
 protected:
  twtest::TempHome home;
  twtest::AppHarness app;
  // Address -> findings per repository id.
  std::map<std::string, std::map<long long, int>> held;
  bool failing = false;
  // Declared after held and failing, which its handler reads through this, so that both exist
  // before it starts and until it is gone.
  twtest::ScStandin sc{[this](const ScRequest& c) -> ScReply {
    if (c.path == "/rest/repository")
      return sc_ok(json::array({twtest::repo_row(1, "Alpha"), twtest::repo_row(2, "Beta <b>"), twtest::repo_row(3, "Gamma")}));
    if (c.path == "/rest/analysis" && c.is_findings()) {
      if (failing) return sc_status(500, "findings broke");
      Filters f = filters_of(c);
      json results = json::array();
      // An address not in held gets an empty entry from operator[], so it is answered with no
      // findings rather than an error. The map runs by ascending repository id, which decides who
      // fills the window first.
      for (const auto& [repo, n] : held[f.ip]) {
        if (f.repo >= 0 && f.repo != repo) continue;
        // The limit counts results across all repositories. With 1000 findings in repository 1 and
        // a window ending at 1000, repository 3 adds nothing, the case the full window test needs.
        for (int i = 0; i < n && static_cast<long long>(results.size()) < c.end_offset(); ++i)
          results.push_back({{"pluginID", "1"}, {"severity", {{"name", "Info"}}}, {"ip", f.ip},
                             {"repository", {{"id", std::to_string(repo)}, {"name", "r"}}}, {"scanID", "4"}});
      }
      return sc_ok({{"totalRecords", std::to_string(results.size())}, {"results", results}});
    }
    return sc_status(404, "not here");
  }};

  void SetUp() override { sc.use_as_server(); }

  // Every analysis request the stub saw, as "vulndetails <ip> <repo or *> <window end>".
  std::vector<std::string> analysis_calls() const {
    std::vector<std::string> out;
    for (const auto& c : sc.requests()) {
      if (c.path != "/rest/analysis") continue;
      Filters f = filters_of(c);
      out.push_back(c.tool() + " " + f.ip + " " + (f.repo < 0 ? "*" : std::to_string(f.repo)) + " " +
                    std::to_string(c.end_offset()));
    }
    return out;
  }
};

TEST_F(Find, OneRepositoryOpensTheDetailPage) {
  held["10.0.0.5"] = {{2, 3}};
  auto r = app.get("/find?ip=%2010.0.0.5%20");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/repos/2/ip/10.0.0.5");
  // The spaces around the typed address must be gone before the query is sent. A single query
  // without a repository filter is enough, since its 3 findings leave the window of 1000 unfilled.
  EXPECT_EQ(analysis_calls(), (std::vector<std::string>{"vulndetails 10.0.0.5 * 1000"}));
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

TEST_F(Find, SeveralRepositoriesAreListedAndNoneIsSaid) {
  held["10.0.0.7"] = {{1, 2}, {3, 1}};
  auto r = app.get("/find?ip=10.0.0.7");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  json ctx = app.last_context("find.html");
  // The names must come from the repository list: the findings carry the name "r" for every
  // repository. Beta holds nothing for this address and is left out.
  EXPECT_EQ(ctx["repos"], json::array({{{"id", 1}, {"name", "Alpha"}, {"href", "/repos/1/ip/10.0.0.7"}},
                                       {{"id", 3}, {"name", "Gamma"}, {"href", "/repos/3/ip/10.0.0.7"}}}));
  EXPECT_NE(r->body.find(R"(href="/repos/3/ip/10.0.0.7")"), std::string::npos);

  r = app.get("/find?ip=10.9.9.9");
  ASSERT_EQ(r->status, 200);
  ctx = app.last_context("find.html");
  EXPECT_EQ(ctx["none"], true);
  EXPECT_TRUE(ctx["repos"].empty());
  EXPECT_NE(r->body.find("No repository holds <bdi>10.9.9.9</bdi>"), std::string::npos);
}

TEST_F(Find, Ipv6IsAskedInItsShortForm) {
  held["2001:db8::1"] = {{3, 1}};
  auto r = app.get("/find?ip=2001:DB8:0:0::1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  // (the test client percent-decodes Location)
  EXPECT_EQ(r->get_header_value("Location"), "/repos/3/ip/2001:db8::1");
  EXPECT_EQ(analysis_calls(), (std::vector<std::string>{"vulndetails 2001:db8::1 * 1000"}));
}

TEST_F(Find, TextThatIsNotAnAddressIsRefusedWithoutAsking) {
  for (const char* text : {"hello", "10.0.0.256", "10.0.0.0/24", "010.0.0.1", "10.0.0.1:443", "fe80::1%25eth0",
                           "%3Cscript%3E", "10.1.0.1%00x", "10.1.0.1%00", "10.1.%0A0.1", "10.1.0.1%7F", "fe80::1%00"}) {
    auto r = app.get(std::string("/find?ip=") + text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->status, 200) << text;
    json ctx = app.last_context("find.html");
    EXPECT_EQ(ctx["invalid"], true) << text;
    EXPECT_NE(r->body.find("is not an IP address"), std::string::npos) << text;
  }
  // The refused text is repeated on the page, so markup in it has to arrive escaped.
  EXPECT_EQ(app.get("/find?ip=%3Cscript%3E")->body.find("<script>"), std::string::npos);
  // An address in a path holding a NUL or a line end matches no page.
  for (const char* path : {"/repos/1/ip/10.1.0.1%00x", "/repos/1/ip/10.1.0.1%0A", "/repos/1/ip/%7F"})
    EXPECT_EQ(app.get(path)->status, 404) << path;
  // Covers the repository list as well as the findings: input that is refused must not cause a
  // single request of either kind.
  EXPECT_TRUE(sc.requests().empty());
}

TEST_F(Find, AFullWindowAsksTheRemainingRepositoriesOneByOne) {
  // 1000 findings in Alpha fill the window; Gamma's one finding lies beyond it.
  held["10.0.0.8"] = {{1, 1000}, {3, 1}};
  auto r = app.get("/find?ip=10.0.0.8");
  ASSERT_EQ(r->status, 200);
  json ctx = app.last_context("find.html");
  ASSERT_EQ(ctx["repos"].size(), 2u);
  EXPECT_EQ(ctx["repos"][1]["id"], 3);
  // A full first window cannot prove that the other repositories are empty. Alpha is already known
  // and not asked again; 2 and 3 are each asked with a window of one, as a single finding settles
  // it. Beta returns none, which leaves two entries on the page.
  EXPECT_EQ(analysis_calls(), (std::vector<std::string>{"vulndetails 10.0.0.8 * 1000", "vulndetails 10.0.0.8 2 1",
                                                        "vulndetails 10.0.0.8 3 1"}));
}

TEST_F(Find, AServerFailureIsShown) {
  // Only findings queries fail; the repository list still answers, so the error shown must come
  // from the address query.
  failing = true;
  auto r = app.get("/find?ip=10.0.0.5");
  ASSERT_EQ(r->status, 200);
  json ctx = app.last_context("find.html");
  EXPECT_TRUE(ctx["error"].is_string());
  EXPECT_NE(r->body.find("findings broke"), std::string::npos);
}

TEST_F(Find, WithoutSettingsAnAddressLeadsToSettings) {
  // The app was built before this second home, so the redirect depends on settings being looked up
  // after it started.
  twtest::TempHome other;  // no settings in this home
  auto r = app.get("/find?ip=10.0.0.5");
  EXPECT_EQ(r->status, 302);
  // A found address also answers 302, so the target is what tells the two cases apart.
  EXPECT_EQ(r->get_header_value("Location"), "/settings");
}

}  // namespace
