// The stale, churn and subnet pages through real HTTP: the program's own web
// server in front of a purpose-built stand-in for Tenable.sc (exact rows and
// failures) or the simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "tallywick/sc/creds.h"

using namespace tallywick;
using namespace tallywick::sc;
using twtest::AppHarness;
using twtest::ScFixture;
using twtest::ScStandin;
using twtest::sumip_row;
using json = nlohmann::json;

namespace {

// Gives a Unix time the asked number of whole days back plus one more hour. The spare hour keeps
// the age rounding down to exactly that number while the test runs: days_ago(760) is read back as
// a days_stale of 760. It also keeps days_ago(0) in the past, one hour ago.
long long days_ago(long long days) { return static_cast<long long>(std::time(nullptr)) - days * 86400 - 3600; }

// Gathers the top-level member names into a set, so that a test can demand an exact list of
// members whatever their order. A null value has nothing to iterate and gives an empty set.
std::set<std::string> keys_of(const json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

// Works on its own copy of the record: checks that the time stamp is there, then drops it, since
// its value differs from run to run. What is left can be compared as a whole, so a surplus or
// missing member fails the test. A null record, which last_audit() gives when the log is empty,
// fails the check and then makes erase throw, which ends the test.
json without_ts(json record) {
  EXPECT_TRUE(record.contains("ts"));
  record.erase("ts");
  return record;
}

class BloatPages : public ::testing::Test {
 protected:
  twtest::TempHome home;
  AppHarness app;

  // GETs a page that must answer 200 and returns what its template received.
  json page(const std::string& target, const std::string& tmpl, std::string* html = nullptr) {
    auto r = app.get(target);
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. Without a response the caller gets a null json, and its own checks fail in turn.
    EXPECT_TRUE(r) << target;
    if (!r) return nullptr;
    // Another status is reported as a failure, but the body and the context are still handed over,
    // so the test goes on and shows what else differs.
    EXPECT_EQ(r->status, 200) << target;
    if (html) *html = r->body;
    // Contexts are looked up by template name, so a test may still ask for the one of stale.html
    // after other pages have been rendered.
    return app.last_context(tmpl);
  }
  std::vector<json> audit() const { return twtest::audit_records(home); }
  // The newest record, or null for an empty log, because back() on an empty vector is undefined
  // behaviour. Call it right after the page it is about: the next analysis adds a record of its
  // own.
  json last_audit() const {
    auto all = audit();
    EXPECT_FALSE(all.empty());
    return all.empty() ? json(nullptr) : all.back();
  }
};

// The order of checks is the point here. With settings in place "/stale?days=abc" ends with 500,
// as the next test shows; without them it must give the same 302 to /settings as a well-formed
// address.
TEST_F(BloatPages, WithoutSettingsEveryPageRedirectsBeforeReadingItsQuery) {
  // No settings at all, then settings without a secret key.
  for (bool incomplete : {false, true}) {
    // The first pass runs on the untouched home directory; only the second stores settings, so the
    // loop must go from false to true.
    if (incomplete) creds::save(ScCreds{"http://127.0.0.1:1", "test-access", "", true, ""});
    for (const char* target : {"/stale", "/churn", "/cidr", "/stale?days=abc", "/cidr?mask=x&within=10.0.0.0/8"}) {
      auto r = app.get(target);
      ASSERT_TRUE(r) << target;
      EXPECT_EQ(r->status, 302) << target;
      EXPECT_EQ(r->get_header_value("Location"), "/settings") << target;
    }
  }
  // Counted over both passes: a redirect renders no template and leaves no audit record.
  EXPECT_EQ(app.render_count(), 0u);
  EXPECT_TRUE(audit().empty());
}

TEST_F(BloatPages, MalformedNumbersEndWith500BeforeAnyServerCall) {
  ScStandin sc(ScFixture().repository(1, "alpha", {sumip_row("10.0.0.1", days_ago(100))}));
  sc.use_as_server();
  // Only whole decimal numbers pass: a fraction, an exponent or a hexadecimal prefix is refused
  // even where its value would be whole. An empty value counts as malformed too, and is not
  // treated like an absent one, which takes the default.
  for (const char* target : {"/stale?days=abc", "/stale?days=1.5", "/stale?days=", "/stale?days=1e3",
                             "/cidr?mask=x", "/cidr?mask=24.0", "/cidr?mask=", "/cidr?mask=0x18&within=10.0.0.0/8"}) {
    auto r = app.get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 500) << target;
  }
  EXPECT_TRUE(sc.requests().empty()) << "the server was asked before the query was checked";
  EXPECT_EQ(app.render_count(), 0u);
  EXPECT_TRUE(audit().empty());
}

// The four rows are 3, 70 and 100 days old and one without a scan time, so each threshold cuts the
// list at a different place.
TEST_F(BloatPages, DaysDefaultsTo60AndNeverGoesBelow1) {
  ScStandin sc(ScFixture().repository(1, "alpha",
                                      {sumip_row("10.0.0.1", days_ago(3)), sumip_row("10.0.0.2", days_ago(70)),
                                       sumip_row("10.0.0.3", days_ago(100)), sumip_row("10.0.0.4", 0)}));
  sc.use_as_server();
  struct Case {
    const char* query;
    long long days;
    std::vector<std::string> stale_ips;  // oldest first
  };
  // Zero and negative numbers become 1, which lets the 3-day-old row in. Blanks around the number
  // are dropped. The plus sign is sent as %2B because a bare plus in a query stands for a blank;
  // 71 then just leaves out the 70-day-old row. A number too large for 64 bits is held at the
  // largest signed value instead of being refused, and no row is that old.
  const Case cases[] = {
      {"", 60, {"10.0.0.3", "10.0.0.2"}},
      {"?days=0", 1, {"10.0.0.3", "10.0.0.2", "10.0.0.1"}},
      {"?days=-3", 1, {"10.0.0.3", "10.0.0.2", "10.0.0.1"}},
      {"?days=%2090%20", 90, {"10.0.0.3"}},
      {"?days=%2B71", 71, {"10.0.0.3"}},
      {"?days=365", 365, {}},
      {"?days=99999999999999999999999", 9223372036854775807LL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    json ctx = page(std::string("/stale") + c.query, "stale.html");
    ASSERT_TRUE(ctx.is_object());
    EXPECT_EQ(ctx["days"], c.days);
    std::vector<std::string> ips;
    for (const json& s : ctx["stale"]) ips.push_back(s["ip"]);
    // Comparing the vectors checks the order as well as the members.
    EXPECT_EQ(ips, c.stale_ips);
    EXPECT_EQ(ctx["total_stale"], c.stale_ips.size());
    // The row without a scan time is listed apart, whatever the days.
    ASSERT_EQ(ctx["no_timestamp"].size(), 1u);
    EXPECT_EQ(ctx["no_timestamp"][0]["ip"], "10.0.0.4");
    EXPECT_EQ(ctx["no_timestamp"][0]["has_timestamp"], false);
    EXPECT_EQ(ctx["total_no_timestamp"], 1);
    EXPECT_EQ(ctx["error"], nullptr);
    EXPECT_EQ(ctx["repo_count"], 1);
    // The record holds the number of days after correction, not the text of the query: "?days=-3"
    // is recorded as 1. The four rows seen include the one without a time and those too young to
    // be listed.
    EXPECT_EQ(without_ts(last_audit()), (json{{"action", "stale_scan"},
                                               {"days", c.days},
                                               {"no_timestamp", 1},
                                               {"stale_found", c.stale_ips.size()},
                                               {"total_rows_seen", 4}}));
  }
  // One record for each request, with none missing and none doubled.
  EXPECT_EQ(audit().size(), std::size(cases));
}

TEST_F(BloatPages, MaskOutside8To32FallsBackTo24) {
  ScStandin sc(ScFixture().repository(1, "alpha", {sumip_row("10.1.2.3"), sumip_row("10.1.2.200"), sumip_row("10.1.3.4")}));
  sc.use_as_server();
  struct Case {
    const char* query;
    long long mask;
    std::vector<std::pair<std::string, long long>> buckets;
  };
  const Case cases[] = {
      {"", 24, {{"10.1.2.0/24", 2}, {"10.1.3.0/24", 1}}},
      {"?mask=7", 24, {{"10.1.2.0/24", 2}, {"10.1.3.0/24", 1}}},
      {"?mask=33", 24, {{"10.1.2.0/24", 2}, {"10.1.3.0/24", 1}}},
      {"?mask=-16", 24, {{"10.1.2.0/24", 2}, {"10.1.3.0/24", 1}}},
      {"?mask=99999999999999999999", 24, {{"10.1.2.0/24", 2}, {"10.1.3.0/24", 1}}},
      {"?mask=8", 8, {{"10.0.0.0/8", 3}}},
      {"?mask=%2016%20", 16, {{"10.1.0.0/16", 3}}},
      {"?mask=32", 32, {{"10.1.2.3/32", 1}, {"10.1.2.200/32", 1}, {"10.1.3.4/32", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    json ctx = page(std::string("/cidr") + c.query, "cidr.html");
    ASSERT_TRUE(ctx.is_object());
    EXPECT_EQ(ctx["mask"], c.mask);
    EXPECT_EQ(ctx["within"], nullptr);
    EXPECT_EQ(ctx["error"], nullptr);
    // Pairs in a vector rather than a map, so that the order of the buckets is compared too.
    std::vector<std::pair<std::string, long long>> got;
    for (const json& b : ctx["buckets"]) got.emplace_back(b["cidr"], b["ip_count"]);
    EXPECT_EQ(got, c.buckets);
    EXPECT_EQ(without_ts(last_audit()), (json{{"action", "cidr_breakdown"},
                                               {"buckets", c.buckets.size()},
                                               {"mask", c.mask},
                                               {"total_rows_seen", 3},
                                               {"within", nullptr}}));
  }
}

TEST_F(BloatPages, WithinIsTrimmedAndMayCountFinerThanTheMask) {
  ScStandin sc(ScFixture().repository(1, "alpha", {sumip_row("10.1.2.3"), sumip_row("10.1.2.200"), sumip_row("10.1.3.4")}));
  sc.use_as_server();

  // Blanks only (a no-break space among them): as if absent.
  json ctx;
  // %09 is a tab, and %C2%A0 is the no-break space in UTF-8, two bytes that a trim made for ASCII
  // blanks would leave standing.
  for (const char* q : {"/cidr?within=%20%20%09", "/cidr?within=%C2%A0%20"}) {
    SCOPED_TRACE(q);
    ctx = page(q, "cidr.html");
    EXPECT_EQ(ctx["within"], nullptr);
    EXPECT_EQ(ctx["buckets"].size(), 2u);
    EXPECT_EQ(ctx["buckets"][0]["cidr"], "10.1.2.0/24");
    EXPECT_EQ(last_audit()["within"], nullptr);
    EXPECT_EQ(ctx["within_ignored"], false);
  }

  // A /24 at the default mask counts at /26; the page's mask stays 24.
  for (const char* q : {"/cidr?within=10.1.2.0/24", "/cidr?within=%20%2010.1.2.0%2F24%20"}) {
    SCOPED_TRACE(q);
    ctx = page(q, "cidr.html");
    EXPECT_EQ(ctx["mask"], 24);
    EXPECT_EQ(ctx["within"], "10.1.2.0/24");
    ASSERT_EQ(ctx["buckets"].size(), 2u);
    EXPECT_EQ(ctx["buckets"][0]["cidr"], "10.1.2.0/26");
    EXPECT_EQ(ctx["buckets"][1]["cidr"], "10.1.2.192/26");
    EXPECT_EQ(ctx["within_ignored"], false);
    EXPECT_EQ(without_ts(last_audit()), (json{{"action", "cidr_breakdown"},
                                               {"buckets", 2},
                                               {"mask", 24},
                                               {"total_rows_seen", 3},
                                               {"within", "10.1.2.0/24"}}));
  }

  // A text that is no network narrows nothing; the page says so.
  std::string html;
  // Three octets without a prefix length. The text is kept as typed in the context, and the two
  // buckets are those of the whole repository.
  ctx = page("/cidr?within=10.1.2", "cidr.html", &html);
  EXPECT_EQ(ctx["within"], "10.1.2");
  EXPECT_EQ(ctx["buckets"].size(), 2u);
  EXPECT_EQ(ctx["within_ignored"], true);
  EXPECT_NE(html.find("does not narrow the count"), std::string::npos);
}

TEST_F(BloatPages, AFailingEnumerationKeepsItsEarlierRowsAndTheNextRepositoryIsRead) {
  // alpha: 1500 rows, its second page fails; beta: three rows read afterwards.
  std::vector<json> alpha_rows;
  // 250 addresses in each of 10.0.0 to 10.0.5, and 400 host names handed out in turn, so that
  // names repeat within the first 1000 rows.
  for (int i = 0; i < 1500; ++i)
    alpha_rows.push_back(sumip_row("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                                   days_ago(100), "host-" + std::to_string(i % 400)));
  // In beta "pc" and "PC " must count as one host, which needs both the letter case and the
  // trailing blank to be ignored. The third row has no name and joins no group.
  ScStandin sc(ScFixture().repository(1, "alpha", alpha_rows).repository(
      2, "beta", {sumip_row("10.9.0.1", 0, "pc"), sumip_row("10.9.0.2", 0, "PC "), sumip_row("10.9.0.3")}));
  // The first number is the repository's id, the second its page counted from zero: the request
  // for rows 1000 to 2000 of alpha fails.
  sc.fail_page(1, 1);
  sc.use_as_server();

  const std::pair<const char*, const char*> pages[] = {
      {"/stale", "stale.html"}, {"/churn", "churn.html"}, {"/cidr", "cidr.html"}};
  for (const auto& [target, tmpl] : pages) {
    SCOPED_TRACE(target);
    sc.forget_requests();
    std::string html;
    json ctx = page(target, tmpl, &html);
    EXPECT_EQ(ctx["error"], nullptr);
    // The page goes on, but says which repository is incomplete, after how many rows, and why.
    ASSERT_EQ(ctx["examined"]["failed"].size(), 1u);
    EXPECT_EQ(ctx["examined"]["failed"][0]["name"], "alpha");
    EXPECT_EQ(ctx["examined"]["failed"][0]["rows"], 1000);
    EXPECT_NE(html.find("stopped after 1,000 rows"), std::string::npos);
    EXPECT_NE(html.find("page broke"), std::string::npos);
    // The 1000 rows of alpha read before the failure plus the 3 of beta.
    EXPECT_EQ(last_audit()["total_rows_seen"], 1003);
    // Not every one of these pages passes a repository count to its template. Where there is one,
    // it includes the repository that was cut short.
    if (ctx.contains("repo_count")) {
      EXPECT_EQ(ctx["repo_count"], 2);
    }

    auto seen = sc.requests();
    // Writes a request as repository:start-end, so that a wrong window can be read straight from
    // the failure message.
    auto window = [](const twtest::ScRequest& r) {
      return std::to_string(r.filter_repo()) + ":" + std::to_string(r.start_offset()) + "-" + std::to_string(r.end_offset());
    };
    // The listing, two pages of alpha and one of beta. The failed page is not asked for again, and
    // beta ends after one request because its 3 rows don't fill a page of 1000.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].path, "/rest/repository");
    EXPECT_EQ(window(seen[1]), "1:0-1000");
    EXPECT_EQ(window(seen[2]), "1:1000-2000");
    EXPECT_EQ(window(seen[3]), "2:0-1000");
  }
  // The first page of alpha (1000 rows, all 100 days old) and beta's untimed rows.
  json stale = app.last_context("stale.html");
  EXPECT_EQ(stale["total_stale"], 1000);
  EXPECT_EQ(stale["total_no_timestamp"], 3);
  EXPECT_EQ(stale["no_timestamp"][0]["repo_name"], "beta");
  // host-0..host-399 each took 2 or 3 of alpha's first 1000 addresses; "pc" twice in beta.
  json churn = app.last_context("churn.html");
  // Within the first 1000 rows host-0 to host-199 appear three times (row i, i + 400 and i + 800)
  // and host-200 to host-399 twice. That makes 400 groups, and "pc" is the 401st.
  EXPECT_EQ(churn["total_groups"], 401);
  json cidr = app.last_context("cidr.html");
  // The rows that arrived fill 10.0.0 to 10.0.3 with 250 addresses each, so four buckets tie for
  // the lead and the lowest network comes first.
  EXPECT_EQ(cidr["buckets"][0]["cidr"], "10.0.0.0/24");
  EXPECT_EQ(cidr["buckets"][0]["ip_count"], 250);
}

TEST_F(BloatPages, StaleListsShowTheFirst200AndCarryEveryRowWithFullTotals) {
  // 700 stale rows (ages 61..760, youngest first as the server sorts) and 600 without a time.
  std::vector<json> rows;
  for (int i = 0; i < 700; ++i)
    rows.push_back(sumip_row("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200), days_ago(61 + i)));
  for (int i = 0; i < 600; ++i)
    rows.push_back(sumip_row("10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200), 0));
  ScStandin sc(ScFixture().repository(7, "estate", rows));
  sc.use_as_server();

  std::string html;
  json ctx = page("/stale", "stale.html", &html);
  ASSERT_EQ(ctx["stale"].size(), 200u);
  EXPECT_EQ(ctx["total_stale"], 700);
  // The rows arrive youngest first, so the page must sort before it cuts the list. Cutting first
  // would show ages 61 to 260; sorted, the 200 rows run from 760 down to 561.
  EXPECT_EQ(ctx["stale"][0]["days_stale"], 760);
  EXPECT_EQ(ctx["stale"][199]["days_stale"], 561);
  for (std::size_t i = 1; i < 200; ++i)
    ASSERT_GE(ctx["stale"][i - 1]["days_stale"], ctx["stale"][i]["days_stale"]) << i;
  ASSERT_EQ(ctx["no_timestamp"].size(), 200u);
  EXPECT_EQ(ctx["total_no_timestamp"], 600);
  EXPECT_EQ(ctx["no_timestamp"][0]["ip"], "10.2.0.0");
  EXPECT_EQ(ctx["no_timestamp"][199]["ip"], "10.2.0.199");

  // Every row for the script, in the same order, safe inside its element.
  json data = json::parse(ctx["stale_data"].get<std::string>());
  const std::vector<std::string> fields = data["fields"];
  // The column is looked up by name, so the fields may be rearranged without touching this test.
  const auto days = std::find(fields.begin(), fields.end(), "days_stale") - fields.begin();
  ASSERT_EQ(data["rows"].size(), 700u);
  EXPECT_EQ(data["rows"][0][days], 760);
  EXPECT_EQ(data["rows"][699][days], 61);
  EXPECT_EQ(json::parse(ctx["no_timestamp_data"].get<std::string>())["rows"].size(), 600u);
  EXPECT_NE(html.find("<script type=\"application/json\" id=\"stale-data\">"), std::string::npos);
  EXPECT_NE(html.find("The first 200 of 700 are shown here"), std::string::npos);
  EXPECT_EQ(ctx["stale"][0]["repo_name"], "estate");

  json record = without_ts(last_audit());
  // The record counts whole results, not the 200 rows on show: 700 + 600 = 1300 rows seen.
  EXPECT_EQ(record, (json{{"action", "stale_scan"},
                          {"days", 60},
                          {"no_timestamp", 600},
                          {"stale_found", 700},
                          {"total_rows_seen", 1300}}));
  EXPECT_NE(html.find("700 addresses"), std::string::npos);
  EXPECT_NE(html.find("The first 200 of 600 are shown here"), std::string::npos);
}

TEST_F(BloatPages, ChurnGroupsAreCappedAt200LargestFirst) {
  // 250 hosts on two addresses each; the last ten on three, so they lead.
  std::vector<json> rows;
  int n = 0;
  for (int h = 0; h < 250; ++h) {
    // 240 hosts with two addresses and ten with three make the 510 rows that the audit record must
    // show.
    int addresses = h >= 240 ? 3 : 2;
    // n runs on across hosts, so each row gets an address of its own. The first address of a host
    // was seen an hour ago, the next a day earlier, and so on, which the check of "latest" below
    // relies on.
    for (int a = 0; a < addresses; ++a, ++n)
      rows.push_back(sumip_row("10.3." + std::to_string(n / 250) + "." + std::to_string(n % 250), days_ago(a),
                               "host-" + std::to_string(h) + ".corp"));
  }
  ScStandin sc(ScFixture().repository(3, "dhcp", rows));
  sc.use_as_server();

  std::string html;
  json ctx = page("/churn", "churn.html", &html);
  ASSERT_EQ(ctx["groups"].size(), 200u);
  EXPECT_EQ(ctx["total_groups"], 250);
  // Hosts with equally many addresses stay in numeric order. The ten large ones take places 0 to 9
  // and host-0 follows at place 10, so place 199 is host-189. A sort by text would put host-10
  // right after host-1 and break these places.
  EXPECT_EQ(ctx["groups"][0]["hostname"], "host-240.corp");
  EXPECT_EQ(ctx["groups"][0]["ip_count"], 3);
  EXPECT_EQ(ctx["groups"][0]["license_impact"], 3);
  EXPECT_EQ(ctx["groups"][0]["repo_name"], "dhcp");
  EXPECT_EQ(ctx["groups"][9]["hostname"], "host-249.corp");
  EXPECT_EQ(ctx["groups"][10]["hostname"], "host-0.corp");
  EXPECT_EQ(ctx["groups"][199]["hostname"], "host-189.corp");
  EXPECT_EQ(ctx["repo_count"], 1);
  EXPECT_EQ(ctx["error"], nullptr);
  EXPECT_EQ(without_ts(last_audit()),
            (json{{"action", "churn_scan"}, {"groups_found", 250}, {"total_rows_seen", 510}}));
  EXPECT_NE(html.find("The largest 200 of 250 are shown here"), std::string::npos);
  // Every host goes to the table's script, each with its addresses and the latest of them.
  json data = json::parse(ctx["groups_data"].get<std::string>());
  ASSERT_EQ(data["rows"].size(), 250u);
  const json& fields = data["fields"];
  // Finds a value in a row by its field name. The name must be among the fields: otherwise the
  // index lies past the end of the row.
  auto at = [&](const json& row, const char* name) {
    return row[std::find(fields.begin(), fields.end(), name) - fields.begin()];
  };
  // After the ten hosts with three addresses, place 249 is the last of those with two: 249 - 10 =
  // 239.
  const json& last = data["rows"][249];
  EXPECT_EQ(at(last, "hostname"), "host-239.corp");
  EXPECT_EQ(at(last, "ips").size(), 2u);
  EXPECT_EQ(at(last, "latest"), at(last, "ips")[0]) << "scanned today, the other a day ago";
}

TEST_F(BloatPages, AHugeRepositoryNameIsNotCopiedIntoEveryRow) {
  // 300 stale rows of a repository whose name is 200 000 characters long.
  const std::string huge(200000, 'N');
  std::vector<json> rows;
  // The last octet starts again after 250 rows, so 50 addresses occur twice. The total of 300
  // below shows that repeated rows are counted and not merged.
  for (int i = 0; i < 300; ++i) rows.push_back(sumip_row("10.7.0." + std::to_string(i % 250), days_ago(90)));
  ScStandin sc(ScFixture().repository(1, huge, rows));
  sc.use_as_server();
  std::string html;
  json ctx = page("/stale", "stale.html", &html);
  ASSERT_EQ(ctx["total_stale"], 300);
  EXPECT_EQ(ctx["repo_count"], 1);
  EXPECT_EQ(ctx["stale"][0]["repo_name"].get<std::string>().size(), 200 + 3);  // each row shows a short form
  // A bound of 800,000 bytes. The full name in each of the 200 rows on show would alone take
  // 40,000,000.
  EXPECT_LT(html.size(), 4u * huge.size());
  auto csv = app.get("/stale?format=csv");
  ASSERT_TRUE(csv);
  // The export has the tighter bound of 400,000 bytes, which leaves room for one full copy of the
  // name but not for two.
  EXPECT_LT(csv->body.size(), 2u * huge.size());
}

TEST_F(BloatPages, AFailingListingShowsTheErrorAndWritesNoRecord) {
  ScStandin sc(ScFixture().repository(1, "alpha", {sumip_row("10.0.0.1", days_ago(100))}));
  // This answer takes the place of the listing the fixture would give, so no repository is known
  // and no rows can be read.
  sc.answer("GET", "/rest/repository", twtest::sc_status(500, "listing broke", "text/plain"));
  sc.use_as_server();

  std::string html;
  json churn = page("/churn", "churn.html", &html);
  // The error's help stands beside it; nothing else of the page.
  EXPECT_EQ(keys_of(churn),
            (std::set<std::string>{"groups", "error", "error_lead_html", "error_help", "error_help_html"}));
  EXPECT_EQ(churn["groups"], json::array());
  ASSERT_TRUE(churn["error"].is_string());
  EXPECT_NE(churn["error"].get<std::string>().find("listing broke"), std::string::npos);
  EXPECT_NE(html.find("alert error"), std::string::npos);
  EXPECT_NE(html.find("listing broke"), std::string::npos);

  // The query is still corrected on the way to the error page: days=0 comes back as 1, and further
  // down the blank before the network is gone. The form therefore keeps usable values.
  json stale = page("/stale?days=0", "stale.html");
  EXPECT_EQ(stale["error"], churn["error"]);
  EXPECT_EQ(stale["days"], 1);
  EXPECT_EQ(stale["stale"], json::array());
  EXPECT_EQ(stale["no_timestamp"], json::array());
  EXPECT_EQ(stale["total_stale"], 0);
  EXPECT_EQ(stale["total_no_timestamp"], 0);
  // Accepts both a count of zero and no count at all.
  EXPECT_EQ(stale.value("repo_count", 0), 0);

  json cidr = page("/cidr?mask=16&within=%2010.0.0.0/8", "cidr.html");
  EXPECT_EQ(cidr["error"], churn["error"]);
  EXPECT_EQ(cidr["buckets"], json::array());
  EXPECT_EQ(cidr["mask"], 16);
  EXPECT_EQ(cidr["within"], "10.0.0.0/8");

  // A record stands for a finished analysis, so three failed pages leave none.
  EXPECT_TRUE(audit().empty());
  // Each page gives up after the listing and asks for no rows.
  for (const auto& r : sc.requests()) EXPECT_EQ(r.path, "/rest/repository");
}

// Finding nothing is a result and not a failure: there is no error and, unlike after a failed
// listing, each page leaves its record with zeros. The records stand in the order the pages were
// fetched.
TEST_F(BloatPages, AServerWithoutRepositoriesGivesEmptyPagesAndStillRecords) {
  ScStandin sc;
  sc.use_as_server();

  json stale = page("/stale", "stale.html");
  EXPECT_EQ(stale["stale"], json::array());
  EXPECT_EQ(stale["no_timestamp"], json::array());
  EXPECT_EQ(stale["total_stale"], 0);
  EXPECT_EQ(stale["total_no_timestamp"], 0);
  EXPECT_EQ(stale.value("repo_count", 0), 0);
  EXPECT_EQ(stale["error"], nullptr);

  json churn = page("/churn", "churn.html");
  EXPECT_EQ(churn["groups"], json::array());
  EXPECT_EQ(churn["total_groups"], 0);
  EXPECT_EQ(churn.value("repo_count", 0), 0);

  json cidr = page("/cidr", "cidr.html");
  EXPECT_EQ(cidr["buckets"], json::array());
  EXPECT_EQ(cidr["mask"], 24);

  auto records = audit();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(without_ts(records[0]), (json{{"action", "stale_scan"},
                                          {"days", 60},
                                          {"no_timestamp", 0},
                                          {"stale_found", 0},
                                          {"total_rows_seen", 0}}));
  EXPECT_EQ(without_ts(records[1]), (json{{"action", "churn_scan"}, {"groups_found", 0}, {"total_rows_seen", 0}}));
  EXPECT_EQ(without_ts(records[2]), (json{{"action", "cidr_breakdown"},
                                          {"buckets", 0},
                                          {"mask", 24},
                                          {"total_rows_seen", 0},
                                          {"within", nullptr}}));
}

TEST_F(BloatPages, AnAddressInTwoRepositoriesCountsTwice) {
  ScStandin sc(ScFixture()
                   .repository(4, "east", {sumip_row("10.5.0.1", 0, "shared")})
                   .repository(9, "west", {sumip_row("10.5.0.1", 0, "shared"), sumip_row("fe80::1", 0, "shared")}));
  sc.use_as_server();

  json cidr = page("/cidr", "cidr.html");
  ASSERT_EQ(cidr["buckets"].size(), 1u);
  EXPECT_EQ(cidr["buckets"][0]["ip_count"], 2);
  EXPECT_EQ(cidr["buckets"][0]["sample_ips"], (json{"10.5.0.1", "10.5.0.1"}));
  EXPECT_EQ(last_audit()["total_rows_seen"], 3);

  // The same name in two repositories makes separate hosts: only west's spans two addresses.
  json churn = page("/churn", "churn.html");
  // In east the name has a single address and forms no group. In west it has two, the IPv6 one
  // included, so churn does count what the subnet page leaves out.
  ASSERT_EQ(churn["groups"].size(), 1u);
  EXPECT_EQ(churn["groups"][0]["repository_id"], 9);
  EXPECT_EQ(churn["groups"][0]["repo_name"], "west");
  EXPECT_EQ(churn["repo_count"], 2);
}

TEST_F(BloatPages, PagesNameRepositoriesLinkSubnetsAndEscapeServerText) {
  // Markup in the repository's name and in a host's name, both of which come from the server. The
  // first two hosts differ only in letter case, so churn must see them as one.
  ScStandin sc(ScFixture().repository(5, "<b>lab</b> & co",
                                      {sumip_row("10.1.2.3", days_ago(90), "PC-7"), sumip_row("10.1.2.9", days_ago(80), "pc-7"),
                                       sumip_row("10.1.3.4", 0, "", "<script>x</script>")}));
  sc.use_as_server();

  std::string html;
  page("/stale?days=30", "stale.html", &html);
  EXPECT_EQ(html.find("<b>lab</b>"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;lab&lt;/b&gt; &amp; co"), std::string::npos);
  // Looks for the bare tag. The page's own data elements carry attributes, as in the script
  // element with type application/json, and don't match.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("href=\"/repos/5/ip/10.1.2.3\""), std::string::npos);
  EXPECT_NE(html.find("<label for=\"days\""), std::string::npos);
  EXPECT_NE(html.find("name=\"days\""), std::string::npos);
  EXPECT_NE(html.find("value=\"30\""), std::string::npos);
  EXPECT_NE(html.find("90 days ago"), std::string::npos);

  page("/churn", "churn.html", &html);
  EXPECT_NE(html.find("pc-7"), std::string::npos);
  // The bar is scaled to the largest group on the page: here that is the only one, so its value
  // equals the maximum of 2.
  EXPECT_NE(html.find("<meter min=\"0\" max=\"2\" value=\"2\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/repos/5/ip/10.1.2.9\""), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;lab"), std::string::npos);

  page("/cidr", "cidr.html", &html);
  // The network is encoded twice over: the slash as %2F for the query, and the ampersand as &amp;
  // for the attribute.
  EXPECT_NE(html.find("href=\"/cidr?within=10.1.2.0%2F24&amp;mask=24\""), std::string::npos);
  EXPECT_NE(html.find("<meter min=\"0\" max=\"2\" value=\"2\""), std::string::npos);
  EXPECT_NE(html.find("<label for=\"mask\""), std::string::npos);
  EXPECT_NE(html.find("<label for=\"within\""), std::string::npos);

  // Opened bucket: a /32 cannot be opened further.
  page("/cidr?within=10.1.2.0%2F24&mask=32", "cidr.html", &html);
  EXPECT_NE(html.find("10.1.2.3/32"), std::string::npos);
  // The bucket is listed, but without a link into itself. The only way on is the link below, which
  // drops the subnet and keeps the mask.
  EXPECT_EQ(html.find("href=\"/cidr?within=10.1.2.3%2F32"), std::string::npos);
  EXPECT_NE(html.find("href=\"/cidr?mask=32\""), std::string::npos);
}

}  // namespace

// Against a whole estate, then one repository failing midway.
class BloatPagesOnSim : public BloatPages {
 protected:
  // Per repository id: its name and the addresses it truly holds.
  static std::map<long long, std::pair<std::string, long long>> estate(const twtest::ScStandin& sc) {
    // Read from the fixture itself and not through the pages, so that the totals are checked
    // against a separate source. The id is text in the row and is turned into a number to serve as
    // key.
    std::map<long long, std::pair<std::string, long long>> out;
    for (const auto& repo : sc.fixture().repositories)
      out[std::stoll(repo.row["id"].get<std::string>())] = {repo.row["name"], static_cast<long long>(repo.ips.size())};
    return out;
  }
};

TEST_F(BloatPagesOnSim, EveryRowOfEveryRepositoryIsAnalysed) {
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 3, .hosts = 1500}));
  sc.use_as_server();
  auto repos = estate(sc);
  ASSERT_EQ(repos.size(), 3u);
  long long held = 0;
  // Names by id as text, because the keys of a JSON object are strings.
  json lookup = json::object();
  for (const auto& [id, v] : repos) {
    held += v.second;
    lookup[std::to_string(id)] = v.first;
  }

  json stale = page("/stale?days=30", "stale.html");
  EXPECT_EQ(stale["error"], nullptr);
  for (const auto& e : stale["stale"]) EXPECT_EQ(e["repo_name"], lookup[std::to_string(e["repository_id"].get<long long>())]);
  EXPECT_EQ(stale["repo_count"], lookup.size());
  json record = last_audit();
  EXPECT_EQ(record["total_rows_seen"], held);
  EXPECT_EQ(record["days"], 30);
  // The record must agree with the page that wrote it, and the two checks further down make sure
  // that neither total is trivially zero.
  EXPECT_EQ(record["stale_found"], stale["total_stale"]);
  EXPECT_EQ(record["no_timestamp"], stale["total_no_timestamp"]);
  EXPECT_GT(stale["total_stale"].get<long long>(), 0);
  EXPECT_GT(stale["total_no_timestamp"].get<long long>(), 0);
  for (const json& s : stale["stale"]) {
    ASSERT_GE(s["days_stale"].get<long long>(), 30);
    ASSERT_EQ(s["repo_name"], lookup[std::to_string(s["repository_id"].get<long long>())]);
  }

  json churn = page("/churn", "churn.html");
  EXPECT_EQ(churn["error"], nullptr);
  EXPECT_GT(churn["total_groups"].get<long long>(), 0);
  EXPECT_EQ(last_audit()["total_rows_seen"], held);
  EXPECT_EQ(last_audit()["groups_found"], churn["total_groups"]);

  json cidr = page("/cidr?mask=16", "cidr.html");
  EXPECT_EQ(cidr["error"], nullptr);
  long long counted = 0;
  for (const json& b : cidr["buckets"]) counted += b["ip_count"].get<long long>();
  EXPECT_EQ(counted, held);  // the simulated estate is all IPv4, in few /16s
  EXPECT_EQ(last_audit()["total_rows_seen"], held);
  EXPECT_EQ(audit().size(), 3u);
}

TEST_F(BloatPagesOnSim, ARepositoryFailingOnItsSecondPageGivesItsFirstPage) {
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 3, .hosts = 1500}));
  sc.fail_page(2, 1);
  sc.use_as_server();
  auto repos = estate(sc);
  ASSERT_EQ(repos.size(), 3u);
  // With 1500 rows the second page does exist, so the failure set up above is really met. If this
  // didn't hold, the sum below would be wrong.
  ASSERT_EQ(repos[2].second, 1500);
  // Repositories 1 and 3 count in full, repository 2 with its first page of 1000 rows only.
  long long expected = repos[1].second + 1000 + repos[3].second;

  for (const auto& [target, tmpl] : {std::pair{"/stale", "stale.html"}, {"/churn", "churn.html"}, {"/cidr", "cidr.html"}}) {
    SCOPED_TRACE(target);
    std::string html;
    json ctx = page(target, tmpl, &html);
    EXPECT_EQ(ctx["error"], nullptr);
    ASSERT_EQ(ctx["examined"]["failed"].size(), 1u);
    EXPECT_EQ(ctx["examined"]["failed"][0]["id"], 2);
    EXPECT_EQ(ctx["examined"]["failed"][0]["rows"], 1000);
    EXPECT_NE(html.find("could not be read completely"), std::string::npos);
    EXPECT_EQ(last_audit()["total_rows_seen"], expected);
  }
  // The repository that failed halfway is still counted as examined.
  EXPECT_EQ(app.last_context("stale.html")["repo_count"], 3);
}

// Opening a subnet reads only its rows: the server filters by address, and
// the finer buckets add up to the bucket that was opened.
TEST_F(BloatPagesOnSim, OpeningASubnetReadsOnlyItsRows) {
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 3, .hosts = 1500}));
  sc.use_as_server();
  json all = page("/cidr", "cidr.html");
  ASSERT_EQ(all["error"], nullptr);
  // Null as long as no subnet was asked for; set only when the server did the narrowing.
  EXPECT_EQ(all["filtered_to"], nullptr);
  ASSERT_FALSE(all["buckets"].empty());
  // The first bucket is the largest, so the subnet opened is sure to hold rows.
  const std::string opened = all["buckets"][0]["cidr"];
  const long long held = all["buckets"][0]["ip_count"];

  // Drops the requests of the unfiltered page, which carry no address filter and would fail the
  // check below.
  sc.forget_requests();
  std::string html;
  json inside = page("/cidr?within=" + opened, "cidr.html", &html);
  ASSERT_EQ(inside["error"], nullptr);
  EXPECT_EQ(inside["filtered_to"], opened);
  EXPECT_NE(html.find("were read: the server filtered them by address"), std::string::npos);
  long long counted = 0;
  for (const json& b : inside["buckets"]) counted += b["ip_count"].get<long long>();
  EXPECT_EQ(counted, held);
  // As many rows were read as the subnet holds, so none outside it were fetched and thrown away.
  EXPECT_EQ(inside["total_rows_seen"], held);
  EXPECT_EQ(last_audit()["total_rows_seen"], held);
  // Every enumeration asked for the subnet only.
  long long pages = 0;
  for (const auto& r : sc.requests()) {
    const json& body = r.json_body;
    // Passes over the listing, queries with another tool, and requests that end at offset 1, which
    // fetch at most one row and don't enumerate.
    if (!body.is_object() || body["query"].value("tool", "") != "sumip" || body["query"].value("endOffset", 0) == 1)
      continue;
    ++pages;
    bool filtered = false;
    for (const json& f : body["query"]["filters"]) filtered = filtered || (f["filterName"] == "ip" && f["value"] == opened);
    EXPECT_TRUE(filtered) << r.body;
  }
  // A /24 has at most 256 addresses, well under the 1000 rows of a page, so one request per
  // repository is enough.
  EXPECT_EQ(pages, 3);  // one short page per repository
}
