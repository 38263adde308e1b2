// CSV downloads of the list pages, through real HTTP against a stand-in
// server: each file holds every entry the page's analysis produced (not the
// display cap), written so that awkward names survive a spreadsheet.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "tallywick/analysis/churn.h"
#include "tallywick/analysis/cidr.h"
#include "tallywick/analysis/stale.h"
#include "tallywick/web/csv.h"

using namespace tallywick;
using namespace tallywick::sc;
using json = nlohmann::json;
using twtest::ScRequest;
using twtest::ScReply;
using twtest::sc_ok;
using twtest::sc_status;

namespace {

using Table = std::vector<std::vector<std::string>>;

// RFC 4180 reader: quoted fields may hold commas, doubled quotes and line breaks.
Table parse_csv(const std::string& text) {
  // One pass with a single state bit: inside quotes a comma or a line break is data, outside it
  // ends a field or a row. The table comes back with the header line as row 0.
  Table rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // The doubled quote has to be tested before the closing one. For the field "a""b" the first
      // inner quote sees another behind it, adds one quote and skips the second, giving a"b; a
      // quote followed by anything else closes the field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      // A moved-from string holds an unspecified value, so it is cleared before the next field is
      // collected in it.
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // The line end closes the last field as well as the row, as no comma follows that field. The
      // extra step of the index passes over the line feed, which would otherwise be read as the
      // start of the next row.
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      ++i;
    } else {
      EXPECT_NE(c, '\n') << "bare line feed outside quotes";
      field += c;
      any = true;
    }
  }
  EXPECT_FALSE(quoted) << "unterminated quote";
  // A CRLF moves both the field and the row away, so anything left here came after the last one. A
  // text ending in a,b without a line end leaves a in the row and b in the field.
  EXPECT_TRUE(field.empty() && row.empty()) << "last line lacks CRLF";
  (void)any;
  return rows;
}

// What a spreadsheet shows for a text: formula-like text keeps a leading apostrophe.
std::string shown(const std::string& s) {
  // The early return also protects front() below, which must not be called on an empty string.
  if (s.empty()) return s;
  // A plain signed number is exempt from the apostrophe: -12 matches and stays as it is, while
  // -1+2 and +v6.example start with a sign without being numbers and become '-1+2 and
  // '+v6.example.
  bool number = std::regex_match(s, std::regex(R"([-+]?[0-9]*\.?[0-9]+)"));
  char c = s.front();
  if (c == '=' || c == '@' || c == '\t' || c == '\r' || ((c == '+' || c == '-') && !number)) return "'" + s;
  return s;
}

// One column of a parsed table by its header name.
std::vector<std::string> column(const Table& t, const std::string& name) {
  std::vector<std::string> out;
  // at() makes an empty table, which download() returns when there is no response, throw and fail
  // the test instead of reading past the end.
  auto it = std::find(t.at(0).begin(), t.at(0).end(), name);
  EXPECT_NE(it, t.at(0).end()) << name;
  // EXPECT_NE only records the failure, so the function has to leave here; otherwise k would point
  // past the last column.
  if (it == t.at(0).end()) return out;
  std::size_t k = static_cast<std::size_t>(it - t[0].begin());
  // Starts at 1 to leave out the header. A row shorter than the header throws from at(), so a lost
  // field cannot go unnoticed.
  for (std::size_t i = 1; i < t.size(); ++i) out.push_back(t[i].at(k));
  return out;
}

// One moment for the whole run: the fixture is built more than once, and a
// second boundary between two builds must not change the times it holds.
long long days_ago(long long days) {
  // The static is set on the first call and kept, which lets tests build repo_one() again and
  // compare it with the Estate's copy.
  static const long long now = static_cast<long long>(std::time(nullptr));
  // The extra hour keeps an entry clear of the day boundary. days_ago(3) lies 3 days and 1 hour
  // back, so its age in whole days stays 3 for the next 23 hours of the run.
  return now - days * 86400 - 3600;
}

// last_seen is in Unix seconds; 0 stands for a host without a scan time.
struct Host {
  std::string ip, dns, netbios, os;
  long long last_seen;
};

// Names chosen to break a naive writer: commas, quotes, line breaks,
// non-ASCII and text a spreadsheet would run.
const std::string kRepoOne = "Zürich, \"HQ\"\nfloor 2";
const std::string kRepoTwo = "=cmd|' /C calc'!A0";

std::vector<Host> repo_one() {
  // Tests pick hosts by position: entry 0 has the CPE that gets a readable name and entry 2 has no
  // scan time, so new hosts belong at the end. Entries 0 and 1 differ in name only by case and a
  // trailing space, and entries 3 and 4 share a NetBIOS name without a DNS name, which gives churn
  // two groups here.
  return {{"10.0.0.1", "pc01.example", "", "cpe:/o:microsoft:windows_10", days_ago(100)},
          {"10.0.0.2", "PC01.example ", "", "", days_ago(95)},
          {"10.0.1.5", "=HYPERLINK(\"http://x\",\"y\")", "", "Linux, \"kernel\"\n5.x", 0},
          {"10.0.2.7", "", "東京-01", "-1+2", days_ago(200)},
          {"10.0.2.8", "", "東京-01", "@SUM(A1)", days_ago(10)},
          {"fe80::1", "+v6.example", "", "-12", days_ago(70)}};
}

// A bulk repository: 600 addresses, each in its own /24, all stale, so every
// list runs past its display cap (500 stale, 80 subnets).
std::vector<Host> repo_bulk() {
  std::vector<Host> out;
  for (int i = 0; i < 600; ++i)
    out.push_back({"172." + std::to_string(16 + i / 200) + "." + std::to_string(i % 200) + ".9", "", "", "",
                   days_ago(300 + i % 7)});
  return out;
}

// One host as the server's address summary gives it, numbers written as strings. The severities
// add up to 1 + 2 = 3, the total_findings value the address list test expects. A last_seen of 0 is
// sent as "0", not left out.
json sumip(const Host& h) {
  return {{"ip", h.ip},           {"dnsName", h.dns},  {"netbiosName", h.netbios}, {"macAddress", ""},
          {"osCPE", h.os},        {"lastAuthRun", ""}, {"lastUnauthRun", std::to_string(h.last_seen)},
          {"score", "3"},         {"severityCritical", "1"}, {"severityHigh", "0"}, {"severityMedium", "0"},
          {"severityLow", "0"},   {"severityInfo", "2"}};
}

// The single source for both sides of each comparison: answer() serves it to the app over HTTP,
// and rows() hands the same hosts to the analysis functions that produce the expected lists. repos
// and hosts belong together by index, so a repository added to one needs an entry in the other.
struct Estate {
  std::vector<std::pair<long long, std::string>> repos = {{1, kRepoOne}, {2, kRepoTwo}, {3, "bulk"}};
  std::vector<std::vector<Host>> hosts = {repo_one(),
                                          {{"10.0.0.1", "pc01.example", "", "", days_ago(3)},
                                           {"10.0.0.9", "pc01.example", "", "", days_ago(4)}},
                                          repo_bulk()};

  // Walks repositories and hosts in the order answer() serves them. The tests compare whole
  // columns, order included, so a different walk here could change the expected order.
  std::vector<IpRow> rows() const {
    std::vector<IpRow> out;
    for (std::size_t r = 0; r < repos.size(); ++r)
      for (const Host& h : hosts[r]) {
        IpRow row;
        row.ip = h.ip;
        row.repository_id = repos[r].first;
        row.dns = h.dns;
        row.netbios = h.netbios;
        row.os = h.os;
        row.last_seen = h.last_seen;
        out.push_back(row);
      }
    return out;
  }
  std::string name_of(long long id) const {
    for (const auto& [rid, name] : repos)
      if (rid == id) return name;
    return "";
  }

  ScReply answer(const ScRequest& c) const {
    if (c.path == "/rest/repository") {
      json list = json::array();
      for (const auto& [id, name] : repos) list.push_back(twtest::repo_row(id, name));
      return sc_ok(list);
    }
    // Must come before the general analysis branch, which would take the count query too, as both
    // use the same path.
    if (c.path == "/rest/analysis" && c.is_count()) return sc_ok({{"totalRecords", "1"}});
    if (c.path == "/rest/analysis") {
      // Stays null for a repository id that is not in the estate; the total is then 0 and the loop
      // below never reads through the pointer.
      const std::vector<Host>* list = nullptr;
      for (std::size_t r = 0; r < repos.size(); ++r)
        if (repos[r].first == c.filter_repo()) list = &hosts[r];
      json results = json::array();
      long long total = list ? static_cast<long long>(list->size()) : 0;
      // The window is cut at the end of the list: asked for 0 to 1000 of the 600 bulk hosts, it
      // sends 600. A window starting past the end sends none, while totalRecords still gives the
      // full count.
      for (long long i = c.start_offset(); i < std::min(c.end_offset(), total); ++i) results.push_back(sumip((*list)[i]));
      return sc_ok({{"totalRecords", std::to_string(total)}, {"returnedRecords", results.size()}, {"results", results}});
    }
    if (c.path == "/rest/scanResult") {
      // The finish times 1000, 3000 and 2000 are deliberately not in id order, so that newest
      // first (2, 3, 1) differs from the order sent. The start lies 600 seconds earlier, which
      // keeps it positive even for the first run.
      auto result = [](long long id, const std::string& name, long long finish, const std::string& scan) {
        return json{{"id", std::to_string(id)}, {"name", name}, {"description", "d, \"q\""}, {"status", "Completed"},
                    {"startTime", std::to_string(finish - 600)}, {"finishTime", std::to_string(finish)},
                    {"scannedIPs", "12"}, {"repository", {{"id", "1"}, {"name", kRepoOne}}},
                    {"owner", {{"username", "@ops"}}}, {"scan", {{"id", "5"}, {"name", scan}}}};
      };
      return sc_ok({{"usable", json::array({result(1, "Nightly, run 1", 1000, "Nightly"),
                                            result(2, "=2+3", 3000, "Nightly"),
                                            result(3, "Weekly\nrun", 2000, "Weekly ü")})}});
    }
    if (c.path == "/rest/zone") {
      // The lists cover both separators, a comma and a line break, and one that is only a blank.
      // Both ranges of zone 2 lie inside the /8 of zone 1, which gives the overlap column
      // something to report.
      return sc_ok(json::array({{{"id", "1"}, {"name", "Wide, \"all\""}, {"ipList", "10.0.0.0/8"},
                                 {"scanners", json::array({{{"name", "scanner-1"}}})}},
                                {{"id", "2"}, {"name", "=Branch"}, {"ipList", "10.1.0.0/24, 10.1.1.5"},
                                 {"scanners", json::array()}},
                                {{"id", "3"}, {"name", "Lab"}, {"ipList", "fe80::/64\n192.168.0.1-192.168.0.20"},
                                 {"scanners", json::array({{{"name", "a"}}, {{"name", "b"}}})}},
                                {{"id", "4"}, {"name", "Empty"}, {"ipList", " "}, {"scanners", json::array()}}}));
    }
    return sc_status(404, "unknown");
  }
};

class Export : public ::testing::Test {
 protected:
  twtest::TempHome home;
  twtest::AppHarness app;
  Estate estate;
  std::atomic<bool> failing{false};
  twtest::ScStandin sc{[this](const ScRequest& c) {
    if (failing) return sc_status(500, "server broke");
    return estate.answer(c);
  }};

  void SetUp() override { sc.use_as_server(); }

  // The page's CSV: checks the download headers and returns the parsed table.
  Table download(const std::string& target, const std::string& page) {
    auto r = app.get(target);
    EXPECT_TRUE(r) << target;
    // ASSERT_TRUE cannot be used in a function that returns a value, so a missing response is
    // recorded above and an empty table returned.
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv; charset=utf-8") << target;
    // regex_match has to cover the whole header, so extra text around the name fails too. The page
    // name goes into the pattern as it is; one with regex characters would need escaping.
    std::regex name("attachment; filename=\"tallywick-" + page + "-[0-9]{8}-[0-9]{6}\\.csv\"");
    EXPECT_TRUE(std::regex_match(r->get_header_value("Content-Disposition"), name))
        << r->get_header_value("Content-Disposition");
    return parse_csv(r->body);
  }

  // The page view and its CSV write the same audit record.
  void expect_same_audit(const std::string& html_target, const std::string& csv_target) {
    ASSERT_EQ(app.get(html_target)->status, 200);
    // Taken after the page view and before the download, so that the last record here is the
    // page's and the one added next is the file's.
    auto before = twtest::audit_records(home);
    ASSERT_EQ(app.get(csv_target)->status, 200);
    auto after = twtest::audit_records(home);
    ASSERT_EQ(after.size(), before.size() + 1) << csv_target;
    json a = before.back(), b = after.back();
    // The time of writing is the one field allowed to differ between the two records.
    a.erase("ts");
    b.erase("ts");
    EXPECT_EQ(a, b) << csv_target;
  }
};

TEST_F(Export, IpListHoldsEveryRowWithAwkwardTextIntact) {
  Table t = download("/repos/1?format=csv", "repo-1-ips");
  ASSERT_EQ(t.size(), 1 + repo_one().size());
  EXPECT_EQ(t[0].front(), "ip");
  std::vector<std::string> ips, dns, os;
  for (const Host& h : repo_one()) {
    // Addresses are compared without shown(): they begin with a digit or a letter, so no
    // apostrophe is expected. Names and systems go through it because several begin with =, +, -
    // or @.
    ips.push_back(h.ip);
    dns.push_back(shown(h.dns));
    os.push_back(shown(h.os));
  }
  EXPECT_EQ(column(t, "ip"), ips);
  EXPECT_EQ(column(t, "dns_name"), dns);
  EXPECT_EQ(column(t, "os"), os);
  EXPECT_EQ(column(t, "os_name")[0], "Microsoft Windows 10");
  EXPECT_EQ(column(t, "repository"), std::vector<std::string>(ips.size(), kRepoOne));
  EXPECT_EQ(column(t, "last_seen_utc")[2], "");
  EXPECT_EQ(column(t, "last_seen_utc")[0], web::csv_time(repo_one()[0].last_seen));
  EXPECT_EQ(column(t, "total_findings"), std::vector<std::string>(ips.size(), "3"));
  expect_same_audit("/repos/1", "/repos/1?format=csv");
}

TEST_F(Export, StaleListsRunPastTheDisplayCap) {
  auto rows = estate.rows();
  // The expected lines come from the analysis functions called directly, so the test checks that
  // the file carries their full result, not how staleness is worked out.
  auto stale = analysis::stale_ips(rows, 30);
  auto untimed = analysis::no_timestamp_ips(rows);
  // Without more than 500 stale rows the comparison below could pass on a file cut at the display
  // cap.
  ASSERT_GT(stale.size(), 500u);

  Table t = download("/stale?days=30&format=csv", "stale");
  ASSERT_EQ(t.size(), 1 + stale.size() + untimed.size());
  std::vector<std::string> ips, lists, days, repos;
  for (const auto& s : stale) {
    lists.push_back("stale");
    ips.push_back(s.ip);
    days.push_back(std::to_string(s.days_stale));
    repos.push_back(shown(estate.name_of(s.repository_id)));
  }
  // Hosts without a scan time follow all the stale ones, under their own list name and with an
  // empty age instead of a number.
  for (const auto& s : untimed) {
    lists.push_back("no_scan_time");
    ips.push_back(s.ip);
    days.push_back("");
    repos.push_back(shown(estate.name_of(s.repository_id)));
  }
  EXPECT_EQ(column(t, "list"), lists);
  EXPECT_EQ(column(t, "ip"), ips);
  EXPECT_EQ(column(t, "days_since_scan"), days);
  EXPECT_EQ(column(t, "repository"), repos);
  expect_same_audit("/stale?days=30", "/stale?days=30&format=csv");
}

TEST_F(Export, ChurnHasOneLinePerHostAndAddressWithTheLatestMarked) {
  // The name pc01.example occurs in repositories 1 and 2 and yields a group in each, as the marked
  // addresses below show.
  auto groups = analysis::churn_groups(estate.rows(), 2);
  Table t = download("/churn?format=csv", "churn");
  std::vector<std::string> hosts, ips;
  for (const auto& g : groups)
    for (const auto& ip : g.ips) {
      hosts.push_back(shown(g.hostname));
      ips.push_back(ip);
    }
  EXPECT_EQ(column(t, "hostname"), hosts);
  EXPECT_EQ(column(t, "ip"), ips);
  // pc01 in repository 1: 10.0.0.2 was scanned after 10.0.0.1; 東京-01: 10.0.2.8.
  auto latest = column(t, "latest_address");
  std::vector<std::string> marked;
  for (std::size_t i = 0; i < latest.size(); ++i)
    if (latest[i] == "yes") marked.push_back(column(t, "repository_id")[i] + " " + ips[i]);
  EXPECT_EQ(marked, (std::vector<std::string>{"1 10.0.0.2", "1 10.0.2.8", "2 10.0.0.1"}));
  expect_same_audit("/churn", "/churn?format=csv");
}

TEST_F(Export, SubnetsHoldEveryBucketAtTheMaskAndWithinAsked) {
  auto rows = estate.rows();
  // A query that is not empty ends in & so that format=csv can be appended directly.
  for (const char* query : {"", "mask=16&", "within=10.0.0.0/16&"}) {
    SCOPED_TRACE(query);
    std::string q = query;
    std::optional<std::string> within;
    if (q.rfind("within=", 0) == 0) within = "10.0.0.0/16";
    // Only the second query sets a mask. The other two expect 24, the within query included, since
    // its /16 plus two bits would be coarser than that.
    int mask = q.rfind("mask=16", 0) == 0 ? 16 : 24;
    // The largest limit lifts the bucket cap, so the expected list is complete.
    auto buckets = analysis::cidr_breakdown(rows, mask, std::numeric_limits<long long>::max(), within);
    Table t = download("/cidr?" + q + "format=csv", "subnets");
    std::vector<std::string> cidrs, counts;
    for (const auto& b : buckets) {
      cidrs.push_back(b.cidr);
      counts.push_back(std::to_string(b.ip_count));
    }
    EXPECT_EQ(column(t, "subnet"), cidrs);
    EXPECT_EQ(column(t, "ips"), counts);
  }
  // Shows that the estate has more subnets than the 80 the page displays, which the comparisons
  // above rely on.
  EXPECT_GT(analysis::cidr_breakdown(rows, 24, 1000).size(), 80u);
  expect_same_audit("/cidr?mask=24", "/cidr?mask=24&format=csv");
}

TEST_F(Export, ScanResultsNewestFirstAndZonesOneLinePerRange) {
  Table t = download("/scan-results?format=csv", "scan-results");
  EXPECT_EQ(column(t, "id"), (std::vector<std::string>{"2", "3", "1"}));
  EXPECT_EQ(column(t, "name"), (std::vector<std::string>{"'=2+3", "Weekly\nrun", "Nightly, run 1"}));
  // Runs are counted per scan and repeated on each line: Nightly ran twice, so results 2 and 1
  // both show 2, and Weekly shows 1.
  EXPECT_EQ(column(t, "runs_of_scan"), (std::vector<std::string>{"2", "1", "2"}));
  EXPECT_EQ(column(t, "owner"), (std::vector<std::string>{"'@ops", "'@ops", "'@ops"}));
  EXPECT_EQ(column(t, "repository")[0], kRepoOne);
  expect_same_audit("/scan-results", "/scan-results?format=csv");

  t = download("/scan-zones?format=csv", "scan-zones");
  // A zone without ranges, which the page lists too, is one row with an empty range.
  EXPECT_EQ(column(t, "zone"),
            (std::vector<std::string>{"Wide, \"all\"", "'=Branch", "'=Branch", "Lab", "Lab", "Empty"}));
  EXPECT_EQ(column(t, "range"), (std::vector<std::string>{"10.0.0.0/8", "10.1.0.0/24", "10.1.1.5", "fe80::/64",
                                                          "192.168.0.1-192.168.0.20", ""}));
  // A /8 holds 2^24 = 16777216 addresses, a /24 holds 256, and the range from .1 to .20 counts
  // both ends, giving 20. The IPv6 range and the empty zone have no count.
  EXPECT_EQ(column(t, "addresses"), (std::vector<std::string>{"16777216", "256", "1", "", "20", ""}));
  EXPECT_EQ(column(t, "wider_than_16"), (std::vector<std::string>{"yes", "", "", "", "", ""}));
  // Each line names the other zone once: Wide overlaps both Branch ranges but lists =Branch a
  // single time.
  EXPECT_EQ(column(t, "overlaps_zones"),
            (std::vector<std::string>{"'=Branch", "Wide, \"all\"", "Wide, \"all\"", "", "", ""}));
  EXPECT_EQ(column(t, "scanners")[3], "a; b");
  expect_same_audit("/scan-zones", "/scan-zones?format=csv");
}

TEST_F(Export, EveryListPageLinksItsCsvWithItsOwnQuery) {
  // The second value is the link as it stands in the HTML, so & appears as &amp;, while the %2F of
  // the query must stay percent-encoded.
  const std::pair<const char*, const char*> pages[] = {
      {"/repos/1", "/repos/1?format=csv"},
      {"/stale?days=30", "/stale?days=30&amp;format=csv"},
      {"/churn", "/churn?format=csv"},
      {"/cidr?mask=16&within=10.0.0.0%2F8", "/cidr?mask=16&amp;within=10.0.0.0%2F8&amp;format=csv"},
      {"/scan-results", "/scan-results?format=csv"},
      {"/scan-zones", "/scan-zones?format=csv"},
  };
  for (const auto& [page, link] : pages) {
    auto r = app.get(page);
    ASSERT_TRUE(r) << page;
    EXPECT_NE(r->body.find(std::string("href=\"") + link + "\""), std::string::npos) << page;
  }
}

TEST_F(Export, ListPagesShowReadableValues) {
  std::string html = app.get("/repos/1")->body;
  EXPECT_NE(html.find(R"(title="cpe:/o:microsoft:windows_10">Microsoft Windows 10</td>)"), std::string::npos);

  // Each host's most recently scanned address is marked, and only that one.
  html = app.get("/churn")->body;
  EXPECT_NE(html.find(R"(<a class="chip mono latest" href="/repos/1/ip/10.0.0.2")"), std::string::npos);
  EXPECT_NE(html.find(R"(<a class="chip mono" href="/repos/1/ip/10.0.0.1")"), std::string::npos);
  EXPECT_EQ(app.last_context("churn.html")["groups"][0]["chips"].size(), 2u);

  // Subnet samples link to their address in the repository that holds it.
  html = app.get("/cidr?mask=16")->body;
  EXPECT_NE(html.find(R"(<a class="chip mono" href="/repos/1/ip/10.0.0.1"><bdi>10.0.0.1</bdi></a>)"), std::string::npos);
  EXPECT_NE(html.find(R"(<a class="chip mono" href="/repos/3/ip/172.16.0.9">)"), std::string::npos);

  // The form shows the prefix really counted at: two bits below a /24.
  app.get("/cidr?within=10.0.0.0/24");
  json ctx = app.last_context("cidr.html");
  // The mask field keeps the 24 while the count runs at 24 + 2 = 26; at /24 the whole range would
  // fall into one bucket.
  EXPECT_EQ(ctx["mask"], 24);
  EXPECT_EQ(ctx["mask_used"], 26);
  // A prefix of 7 is not used for counting; the page falls back to 24.
  app.get("/cidr?mask=7");
  EXPECT_EQ(app.last_context("cidr.html")["mask_used"], 24);
}

TEST_F(Export, AFailingServerGivesThePageErrorAndNoFile) {
  // Set after SetUp, so the app has its server settings and the failure comes from the server's
  // answers.
  failing = true;
  const std::pair<const char*, const char*> pages[] = {
      {"/repos/1?format=csv", "ips.html"},        {"/stale?format=csv", "stale.html"},
      {"/churn?format=csv", "churn.html"},        {"/cidr?format=csv", "cidr.html"},
      {"/scan-results?format=csv", "scan_results.html"}, {"/scan-zones?format=csv", "scan_zones.html"},
  };
  for (const auto& [target, tmpl] : pages) {
    auto r = app.get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_FALSE(r->has_header("Content-Disposition")) << target;
    json ctx = app.last_context(tmpl);
    ASSERT_TRUE(ctx.is_object()) << target;
    EXPECT_TRUE(ctx["error"].is_string()) << target;
    EXPECT_EQ(r->body.find("Download CSV"), std::string::npos) << target;
  }
  // A failed download leaves no audit record, so the log does not claim an export that never
  // happened.
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

}  // namespace
