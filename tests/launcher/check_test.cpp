// `tallywick check` and `tallywick report` against the simulator: the exit
// statuses a monitoring system acts on, the line and its performance data as
// such systems parse them, the JSON object, the audit record, and no port.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/sim_client.h"
#include "support/test_env.h"
#include "tallywick/sc/creds.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Output as a monitoring system reads it: "TEXT | label=value;warn;crit;min;max ...".
struct PluginLine {
  // Everything before the first " | ", or the whole first line when there is no performance data.
  std::string text;
  std::map<std::string, std::vector<std::string>> perf;  // label -> value, warn, crit, min, max
};

// Reads only the first line of the output. Each blank-separated item is cut at its first '=' into
// a label and its fields, so "counted=120;90;100;0;100" becomes label "counted" with five strings.
PluginLine parse_plugin_line(const std::string& out) {
  PluginLine p;
  std::string line = out.substr(0, out.find('\n'));
  auto bar = line.find(" | ");
  p.text = line.substr(0, bar);
  if (bar == std::string::npos) return p;
  std::istringstream perf(line.substr(bar + 3));
  std::string item;
  while (perf >> item) {
    auto eq = item.find('=');
    std::vector<std::string> fields;
    std::string rest = item.substr(eq + 1), field;
    // getline gives no field after a final ';', and trailing fields may be absent, so "U;;" yields
    // two. The padding to five lets callers index warn, crit, min and max without a size check.
    std::istringstream parts(rest);
    while (std::getline(parts, field, ';')) fields.push_back(field);
    while (fields.size() < 5) fields.push_back("");
    p.perf[item.substr(0, eq)] = fields;
  }
  return p;
}

// The repository and host numbers are the same for every simulator here, which is what lets the
// totals read once in SetUpTestSuite serve as expected values later. With nullopt no
// --licensed-ips option is passed. Extra options go last.
std::vector<std::string> sim_args(std::optional<long long> licensed, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--repos", "3", "--hosts", "100"};
  if (licensed) {
    args.push_back("--licensed-ips");
    args.push_back(std::to_string(*licensed));
  }
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Fixture for checks against a simulator. The totals are learned once for the suite, then each
// test picks a licence relative to them, starts its own simulator, points the saved settings at it
// with use() and runs the program.
class Check : public ::testing::Test {
 protected:
  // Runs once before the first test. It needs a simulator only long enough to read its totals; the
  // later ones listen elsewhere but must hold the same data.
  static void SetUpTestSuite() {
    twtest::SimServer sim(sim_args(std::nullopt));
    json state = twtest::sim_get(sim.port(), "/_sim/state");
    counted_ = state["total_ips"].get<long long>();
    active_ = state["active_ips"].get<long long>();
    // The repository whose count the tests make fail with --fail-count.
    first_repo_ = state["repositories"][0]["id"].get<long long>();
  }

  // No test passes a server address on the command line, so the check finds its simulator only
  // through these saved settings. Call it after the simulator has started, since the URL is known
  // only then, and before check(). A second call points the next check at another simulator.
  void use(const twtest::SimServer& sim) {
    tallywick::sc::creds::save({sim.url(), twtest::kSimAccessKey, twtest::kSimSecretKey, true, ""});
  }
  // Puts the command word before the options, runs the program to its end and returns its status,
  // standard output and standard error.
  twtest::RunResult check(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "check");
    return twtest::run(TALLYWICK_EXE, args);
  }
  // Readings of the licence share one action with those of the licence page. value() with a
  // default skips a record that has no action instead of throwing.
  std::vector<json> check_records() {
    std::vector<json> out;
    for (const json& r : twtest::audit_records(home_))
      if (r.value("action", "") == "license_view") out.push_back(r);
    return out;
  }

  // googletest builds a new fixture object for each test, so each starts with a home of its own,
  // without settings or audit records left by another.
  twtest::TempHome home_;
  // Static because SetUpTestSuite fills them before any fixture object exists and all tests share
  // them.
  static inline long long counted_ = 0, active_ = 0, first_repo_ = 0;
};

TEST_F(Check, ExitStatusesInTheFourSituations) {
  // The licences below are fractions and neighbours of this count, so it must be large enough for
  // them to differ clearly.
  ASSERT_GT(counted_, 100);
  struct Case {
    const char* name;
    long long licensed;
    std::vector<std::string> sim_more;
    int status;
    const char* word;
  };
  // The licence is chosen from the count. With 900 addresses, 900 * 10 / 9 is 1000 and the count
  // stands at exactly 90%. Integer division can only round the licence down, so the share never
  // slips below the level: 1000 gives 1111, a little over 90%. A count equal to the licence is
  // still a warning, and one more address is critical. With a failed repository, twice the count
  // as licence would otherwise be OK, but the missing part makes it unknown.
  const std::vector<Case> cases = {
      {"well within", counted_ * 2, {}, 0, "LICENCE OK - "},
      {"at the warning level of 90%", counted_ * 10 / 9, {}, 1, "LICENCE WARNING - "},
      {"exactly on the licence: not over it", counted_, {}, 1, "LICENCE WARNING - "},
      {"over by one", counted_ - 1, {}, 2, "LICENCE CRITICAL - "},
      {"a count failed: the sum is a lower bound", counted_ * 2, {"--fail-count", std::to_string(first_repo_)}, 3,
       "LICENCE UNKNOWN - "},
      // What the other repositories hold is over the licence already, whatever the failed one holds.
      {"a count failed, but the lower bound is over", counted_ / 10, {"--fail-count", std::to_string(first_repo_)}, 2,
       "LICENCE CRITICAL - at least "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    twtest::SimServer sim(sim_args(c.licensed, c.sim_more));
    use(sim);
    auto r = check();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind(c.word, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line: " << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Check, WarningLevelIsAPercentOfTheLicence) {
  // With 850 addresses the licence is 1000. A level of 80 is reached at 800 and warns, while 99
  // and the default 90 need 990 and 900 and stay OK.
  const long long licensed = counted_ * 100 / 85;  // the count is about 85% of it
  twtest::SimServer sim(sim_args(licensed));
  use(sim);
  EXPECT_EQ(check({"--warn", "80"}).status, 1);
  EXPECT_EQ(check({"--warn", "99"}).status, 0);
  EXPECT_EQ(check().status, 0);  // 90 by default
  // A malformed check is unknown to the monitoring system, never critical.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--warn", "0"}, {"--warn", "101"}, {"--warn", "x"},
                                       {"--bogus"}}) {
    auto r = check(bad);
    EXPECT_EQ(r.status, 3) << bad[0];
    EXPECT_NE(r.err.find("tallywick: error: "), std::string::npos) << r.err;
  }
}

TEST_F(Check, PerformanceDataParsesAsMonitoringSystemsParseIt) {
  // The margin of 500 is the headroom expected in the text. Status 0 also needs the count below
  // 90% of the licence, which holds while the simulator has fewer than 4500 addresses.
  const long long licensed = counted_ + 500;
  twtest::SimServer sim(sim_args(licensed));
  use(sim);
  auto r = check();
  ASSERT_EQ(r.status, 0) << r.out;
  PluginLine line = parse_plugin_line(r.out);
  // Rounded up to the smallest whole count that reaches 90%. For a licence of 1501 the level is
  // 1350.9, and (135090 + 99) / 100 gives 1351; plain division would give 1350, which is still
  // below the level.
  const long long warn_at = (licensed * 90 + 99) / 100;
  // Order is value, warn, crit, min, max. The licence appears twice, as the critical threshold and
  // as the top of the scale.
  EXPECT_EQ(line.perf["counted"],
            (std::vector<std::string>{std::to_string(counted_), std::to_string(warn_at), std::to_string(licensed), "0",
                                      std::to_string(licensed)}));
  EXPECT_EQ(line.perf["licensed"][0], std::to_string(licensed));
  EXPECT_EQ(line.perf["server_active"][0], std::to_string(active_));
  EXPECT_NE(line.text.find("500 left"), std::string::npos) << line.text;

  // A failed count is no figure: "U" in the data, "at least" and the repository named in the text.
  twtest::SimServer failing(sim_args(licensed, {"--fail-count", std::to_string(first_repo_)}));
  // The first simulator is still running, so without this switch the next check would read the
  // complete count again.
  use(failing);
  r = check();
  ASSERT_EQ(r.status, 3) << r.out;
  line = parse_plugin_line(r.out);
  EXPECT_EQ(line.perf["counted"][0], "U");
  EXPECT_NE(line.text.find("at least "), std::string::npos) << line.text;
  EXPECT_NE(line.text.find("1 of 3 repositories could not be counted"), std::string::npos) << line.text;
  EXPECT_EQ(line.text.find(" left"), std::string::npos) << "no headroom from a lower bound: " << line.text;
}

TEST_F(Check, UnknownWithoutSettingsOrServerAndTheLineSaysWhich) {
  // use() has not been called and the home is new, so there are no settings to find.
  auto r = check();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out.rfind("LICENCE UNKNOWN - no connection settings in ", 0), 0u) << r.out;
  EXPECT_TRUE(check_records().empty());

  {
    // The simulator lives only inside this block while the saved settings outlive it. The check
    // therefore gets past the settings and fails at the connection, a different case from the one
    // above.
    twtest::SimServer sim(sim_args(counted_ * 2));
    use(sim);
  }  // the server stopped
  r = check({"--json"});
  EXPECT_EQ(r.status, 3);
  // Even a failed check must print a parseable object with --json, as a script reading it has
  // nothing else on standard output.
  json j = json::parse(r.out);
  EXPECT_EQ(j["status"], "UNKNOWN");
  EXPECT_EQ(j["exit_status"], 3);
  EXPECT_NE(j["error"].get<std::string>().find("the server could not be read: "), std::string::npos) << j.dump();
  EXPECT_TRUE(check_records().empty()) << "a failed reading writes no record";
}

TEST_F(Check, JsonObjectAndTheAuditRecordFeedTheTrend) {
  // Ten below the count, so the check is critical whatever the warning level, over_by is 10 and
  // headroom stops at 0 instead of going to -10.
  const long long licensed = counted_ - 10;
  twtest::SimServer sim(sim_args(licensed));
  use(sim);
  auto r = check({"--json", "--warn", "95"});
  EXPECT_EQ(r.status, 2);
  json j = json::parse(r.out);
  EXPECT_EQ(j["status"], "CRITICAL");
  EXPECT_EQ(j["exit_status"], 2);
  EXPECT_EQ(j["counted"], counted_);
  EXPECT_EQ(j["count_complete"], true);
  EXPECT_EQ(j["licensed"], licensed);
  EXPECT_EQ(j["licensed_source"], "system");
  EXPECT_EQ(j["server_active"], active_);
  EXPECT_EQ(j["over_licence"], true);
  EXPECT_EQ(j["over_by"], 10);
  EXPECT_EQ(j["headroom"], 0);
  EXPECT_EQ(j["warn_percent"], 95);
  EXPECT_EQ(j["failed_repositories"], json::array());
  EXPECT_TRUE(j["forecast"].is_null()) << "one reading is too little to go on";
  EXPECT_TRUE(j["read_at"].is_string());
  EXPECT_EQ(j["summary"].get<std::string>().rfind("LICENCE CRITICAL - ", 0), 0u);

  // The page's record, saying it came from the check.
  auto records = check_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["read_by"], "check");
  EXPECT_EQ(records[0]["actual_ips_seen"], counted_);
  // The record holds the licence as text, while the JSON object above holds it as a number.
  EXPECT_EQ(records[0]["licensed_ips"], std::to_string(licensed));
  EXPECT_EQ(records[0]["server_active_ips"], active_);
  EXPECT_EQ(records[0]["count_incomplete"], false);
  // The same moment in both places, so the printed object can be matched to its record.
  EXPECT_EQ(records[0]["ts"], j["read_at"]);

  // The licence page then charts it as a reading, as its own.
  twtest::AppHarness app;
  // Viewing the page adds a reading of its own. With the one from the check that makes the two
  // records expected below.
  ASSERT_EQ(app.get("/license")->status, 200);
  EXPECT_EQ(app.last_context("license.html")["trend"]["records"], 2);
}

TEST_F(Check, ForecastFromTheReadingsOfATimer) {
  // Readings a daily timer left: rising by 10 a day, complete, the last a week ago.
  const long long licensed = counted_ + 300;
  std::string log;
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  // Oldest first, as an appended log would be. Day 30 holds the count minus 300 and day 7 the
  // count minus 70, so the line reaches today's count at the same pace.
  for (int d = 30; d >= 7; --d) {
    std::time_t t = static_cast<std::time_t>(now - d * 86400LL);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char ts[40];
    // gmtime_r gives UTC, which is what makes the fixed +00:00 offset true on a machine in any
    // time zone.
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    log += json({{"action", "license_view"}, {"actual_ips_seen", counted_ - 10 * (d)}, {"licensed_ips", licensed},
                 {"ts", ts}, {"read_by", "check"}}).dump() + "\n";
  }
  // Nothing has run in this home yet, so the directory is made before the log is put there, one
  // JSON object per line.
  fs::create_directories(home_.data_dir());
  twtest::write_file(home_.data_dir() / "audit.jsonl", log);
  twtest::SimServer sim(sim_args(licensed));
  use(sim);
  auto r = check({"--json"});
  ASSERT_EQ(r.status, 0) << r.out;
  json j = json::parse(r.out);
  ASSERT_TRUE(j["forecast"].is_object()) << r.out;
  EXPECT_NE(j["forecast"]["text"].get<std::string>().find("at this rate the count crosses the licence around "),
            std::string::npos) << j["forecast"];
  // Days 30 down to 7 are 24 readings, and the check adds the one it has just taken.
  EXPECT_EQ(j["forecast"]["readings"], 25);
  // 10 a day is 70 a week. The tolerance leaves room for how the rate is worked out.
  EXPECT_NEAR(j["forecast"]["per_week"].get<double>(), 70.0, 15.0);
  // The plain line says the same.
  r = check();
  EXPECT_NE(r.out.find("forecast: at this rate the count crosses the licence around "), std::string::npos) << r.out;

  // And the licence page, from the same log a moment later, says it in the same words and draws its line.
  twtest::AppHarness app;
  auto page = app.get("/license");
  ASSERT_EQ(page->status, 200);
  json trend = app.last_context("license.html")["trend"];
  EXPECT_EQ(trend["forecast"]["said"], true);
  // Only the first 60 characters are compared. The second check and this page view have added
  // readings since the first forecast, so figures later in the sentence may move a little.
  EXPECT_EQ(trend["forecast"]["text"].get<std::string>().substr(0, 60), j["forecast"]["text"].get<std::string>().substr(0, 60));
  EXPECT_NE(page->body.find("<line class=\"forecast\""), std::string::npos);
  EXPECT_NE(page->body.find("id=\"forecast\""), std::string::npos);
}

TEST_F(Check, OpensNoPortAndNoWindow) {
  // A slow server keeps the check running long enough to look at its sockets.
  twtest::SimServer sim(sim_args(counted_ * 2, {"--latency-ms", "400"}));
  use(sim);
  fs::path bin = home_.path() / "bin";
  fs::create_directories(bin);
  twtest::write_file(bin / "xdg-open", "#!/bin/sh\ntouch \"" + (home_.path() / "opened").string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  twtest::Child child(TALLYWICK_EXE, {"check"}, {{"PATH", bin.string() + ":" + std::getenv("PATH")}});

  // Listening TCP sockets on this machine, by inode.
  auto listening = [] {
    std::set<std::string> inodes;
    // Sockets of the two address families are listed in separate tables. One that cannot be opened
    // adds nothing.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      // The first line holds the column headings.
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
        // Splitting at blanks makes the inode the tenth column; the names before it only hold the
        // places.
        f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
        // State 0A is LISTEN. Connections the check makes to the simulator have other states and
        // are allowed.
        if (st == "0A") inodes.insert(inode);
      }
    }
    return inodes;
  };
  std::optional<int> status;
  int looks = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !status && std::chrono::steady_clock::now() < end;) {
    // The tables cover the whole machine, so they say nothing alone. A listening inode counts only
    // if it is also among the child's open descriptors.
    std::set<std::string> listen = listening();
    std::error_code ec;
    // The child may end between two looks. With ec, opening a directory that has gone gives an
    // empty walk instead of an exception.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd", ec)) {
      std::string target = fs::read_symlink(fd.path(), ec).string();
      if (target.rfind("socket:[", 0) == 0) {
        // The link reads like "socket:[12345]". Skipping 8 characters and leaving out the closing
        // bracket takes 14 - 9 = 5 characters, "12345".
        std::string inode = target.substr(8, target.size() - 9);
        EXPECT_EQ(listen.count(inode), 0u) << "the check listens on a socket";
      }
    }
    ++looks;
    // Also the pause between looks: it returns without a value after 50 ms if the child is still
    // running, and the loop goes on.
    status = child.wait(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << child.out() << child.err();
  // A check that ended at once would pass the socket test without having been observed, so several
  // looks are required.
  EXPECT_GT(looks, 3);
  EXPECT_FALSE(fs::exists(home_.path() / "opened")) << "the check opened a browser";
}

TEST_F(Check, ReportWritesOneFileThatStandsAloneAndItsCsvs) {
  // Fifty over the licence, so the report has an overage to break down and addresses to reclaim.
  twtest::SimServer sim(sim_args(counted_ - 50));
  use(sim);
  fs::path out = home_.path() / "out" / "licence.html";
  fs::create_directories(out.parent_path());
  // Unlike the report's folder, this one is not made here; the command has to create it.
  fs::path csv_dir = home_.path() / "csv";
  auto r = twtest::run(TALLYWICK_EXE, {"report", out.string(), "--csv", csv_dir.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string html = twtest::read_file(out);
  for (const char* section : {"id=\"report-licence\"", "id=\"report-trend\"", "id=\"forecast\"",
                              "id=\"report-breakdown\"", "id=\"report-reclaim\"", "class=\"trend-chart\""})
    EXPECT_NE(html.find(section), std::string::npos) << section;
  // Nothing for a mail reader to fetch: no link, source or stylesheet outside the file.
  for (const char* outside : {"src=", "href=", "url(", "@import", "<script", "<link"})
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  EXPECT_NE(html.find(".trend-chart"), std::string::npos) << "the stylesheet is in the file";
  EXPECT_EQ(html.find(twtest::kSimSecretKey), std::string::npos);
  EXPECT_EQ(html.find(twtest::kSimAccessKey), std::string::npos);

  // The CSVs as the pages download them.
  std::vector<std::string> csvs;
  for (const auto& f : fs::directory_iterator(csv_dir)) csvs.push_back(twtest::read_file(f.path()));
  ASSERT_EQ(csvs.size(), 2u);
  // Directory order is unspecified. Sorted by content, the file starting with "cause," comes
  // before the one starting with "scan_name,".
  std::sort(csvs.begin(), csvs.end());
  EXPECT_EQ(csvs[0].rfind("cause,addresses,share_of_overage,bound,title,lever", 0), 0u) << csvs[0];
  EXPECT_EQ(csvs[1].rfind("scan_name,result_ids,", 0), 0u) << csvs[1];

  // Its readings are in the log as the pages' records, saying where they came from.
  std::set<std::string> actions;
  for (const json& rec : twtest::audit_records(home_))
    if (rec.value("read_by", "") == "report") actions.insert(rec["action"].get<std::string>());
  EXPECT_EQ(actions, (std::set<std::string>{"license_view", "breakdown_view"}));

  // The breakdown page then finds the same causes and the same Reclaim total as the report.
  twtest::AppHarness app;
  // Opening the page writes a second breakdown record, so the report's is first in the log and the
  // page's second.
  ASSERT_EQ(app.get("/breakdown")->status, 200);
  std::vector<json> breakdowns;
  for (const json& rec : twtest::audit_records(home_))
    if (rec.value("action", "") == "breakdown_view") breakdowns.push_back(rec);
  ASSERT_EQ(breakdowns.size(), 2u);
  EXPECT_EQ(breakdowns[0]["causes"], breakdowns[1]["causes"]);
  json ctx = app.last_context("breakdown.html");
  // The words as the page would write them; only the apostrophe is escaped in these titles.
  auto escaped = [&html](std::string text) {
    for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 1)) text.replace(at, 1, "&#39;");
    // An apostrophe has two common spellings in HTML, &#39; and &apos;. The title is accepted in
    // either, so the test does not depend on which one the report's writer uses.
    std::string other = text;
    for (std::size_t at = other.find("&#39;"); at != std::string::npos; at = other.find("&#39;", at)) other.replace(at, 5, "&apos;");
    return html.find(text) != std::string::npos || html.find(other) != std::string::npos;
  };
  for (const json& cause : ctx["causes"]) EXPECT_TRUE(escaped(cause["title"].get<std::string>())) << cause["title"];
  std::string total = std::to_string(ctx["plan_total"].get<long long>());
  // Puts in thousands separators from the right, so earlier insertions do not shift the later
  // positions: 1234567 becomes 1234,567 and then 1,234,567. Up to three digits stay as they are.
  for (int at = static_cast<int>(total.size()) - 3; at > 0; at -= 3) total.insert(static_cast<std::size_t>(at), ",");
  EXPECT_NE(html.find("candidate frees " + total + " licence slots"), std::string::npos)
      << "the report's Reclaim total is the page's: " << total;
}

TEST_F(Check, ReportOfAServerThatCannotBeReadWritesNothing) {
  {
    // As in the check test, the settings stay behind when the simulator stops at the end of the
    // block.
    twtest::SimServer sim(sim_args(counted_));
    use(sim);
  }
  fs::path out = home_.path() / "licence.html";
  auto r = twtest::run(TALLYWICK_EXE, {"report", out.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the server could not be read, no report written"), std::string::npos) << r.err;
  // A failed reading must not leave an empty or partial report that could be taken for a real one.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace

namespace {

// A plain TEST without the fixture: help needs neither settings nor a simulator.
TEST(CheckCommandLine, HelpNamesTheCommandsAndTheirOptions) {
  auto r = twtest::run(TALLYWICK_EXE, {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* text : {"\n       tallywick check [-h] [--warn PERCENT] [--json]\n",
                           "\n       tallywick report [-h] [--csv DIR] FILE\n", "Commands, for cron"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  r = twtest::run(TALLYWICK_EXE, {"check", "--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* text : {"Usage: tallywick check [-h] [--warn PERCENT] [--json]\n", "Exit status: 0 within",
                           "Warning level in percent of the licence (1 to 100, default 90)"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  // A malformed report line ends with 2, where a malformed check ends with 3, because only the
  // check's status is read as a monitoring state.
  r = twtest::run(TALLYWICK_EXE, {"report"});
  EXPECT_EQ(r.status, 2) << "the file is required";
}

}  // namespace
