// Reading the audit log from its end: lines as the whole-file split gives
// them, the licence trend of the tail against the whole file, and the newest
// matching line remembered across appends.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "tallywick/audit/license_trend.h"
#include "tallywick/audit/reader.h"
#include "tallywick/text.h"

namespace fs = std::filesystem;
using namespace tallywick::audit;

namespace {

std::vector<std::string> backwards(const fs::path& p, std::uint64_t max_bytes = UINT64_MAX, std::uint64_t stop_at = 0,
                                   LogTailScan* scan_out = nullptr) {
  std::vector<std::string> got;
  LogTailScan scan = scan_lines_backwards(p, [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  }, max_bytes, stop_at);
  if (scan_out) *scan_out = scan;
  return got;
}

std::vector<std::string> whole_reversed(const std::string& text) {
  std::vector<std::string> out;
  for (auto l : tallywick::text::lines_with_ends(text)) out.emplace_back(l);
  return {out.rbegin(), out.rend()};
}

void append_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

std::string iso(long long epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

constexpr long long kT0 = 1767225600;  // 2026-01-01

// Readings, deletions and many unrelated records, some with equal times, some out of order.
std::string mixed_log(int readings) {
  std::string log;
  for (int i = 0; i < readings; ++i) {
    long long ts = kT0 + (i / 3) * 600 - (i % 7 == 3 ? 900 : 0);
    if (i % 2)
      log += R"({"action": "license_view", "actual_ips_seen": )" + std::to_string(900 + i % 50) +
             R"(, "licensed_ips": "1000", "server_active_ips": 950, "ts": ")" + iso(ts) + "\"}\n";
    else
      log += R"({"action": "list_repos", "count": 3, "total_ips_actual": )" + std::to_string(800 + i % 40) +
             R"(, "count_incomplete": )" + (i % 10 == 0 ? "true" : "false") + R"(, "ts": ")" + iso(ts) + "\"}\n";
    for (int k = 0; k < 20; ++k)
      log += R"({"action": "stale_scan", "days": 60, "repo_count": 4, "stale_ids": [)" + std::to_string(i * 100 + k) +
             R"(, 7, 8, 9], "ts": ")" + iso(ts) + "\"}\n";
    if (i % 25 == 0) log += R"({"action": "scan_result_delete", "id": 5, "result": "ok", "ts": ")" + iso(ts) + "\"}\r\n";
    if (i % 40 == 0) log += R"({"action": "scan_result_bulk_delete", "deleted_ok": 3, "deleted_fail": 0, "ts": ")" + iso(ts) + "\"}\n";
    if (i % 97 == 0) log += "{\"action\": \"license_view\", broken\n\xff\xfe\n\n";
  }
  return log;
}

void expect_same_trend(const Trend& a, const Trend& b) {
  ASSERT_EQ(a.points.size(), b.points.size());
  for (std::size_t i = 0; i < a.points.size(); ++i) {
    EXPECT_EQ(a.points[i].ts, b.points[i].ts) << i;
    EXPECT_EQ(a.points[i].counted, b.points[i].counted) << i;
    EXPECT_EQ(a.points[i].licensed, b.points[i].licensed) << i;
    EXPECT_EQ(a.points[i].incomplete, b.points[i].incomplete) << i;
    EXPECT_EQ(a.points[i].server_active, b.points[i].server_active) << i;
  }
  ASSERT_EQ(a.deletions.size(), b.deletions.size());
  for (std::size_t i = 0; i < a.deletions.size(); ++i) {
    EXPECT_EQ(a.deletions[i].ts, b.deletions[i].ts) << i;
    EXPECT_EQ(a.deletions[i].deleted, b.deletions[i].deleted) << i;
  }
  EXPECT_EQ(a.skipped, b.skipped);
}

Trend whole_trend(const std::string& text) { return license_trend(tallywick::text::lines_with_ends(text)); }

}  // namespace

TEST(LogTail, LinesFromTheEndAreTheWholeFileLinesReversed) {
  fs::path dir = twtest::make_temp_dir();
  const std::string long_line(200000, 'x');  // longer than several read blocks
  std::string crlf_on_block_edge(65535, 'a');
  crlf_on_block_edge += "\r\nb\n";  // "\r\n" split between two blocks read from the end
  const std::string cases[] = {
      "",
      "\n",
      "one",
      "one\ntwo\n",
      "one\ntwo",
      "a\r\nb\rc\n\r\n\n\rd",
      "\r\r\n\n\r",
      long_line + "\n" + long_line + "\r\n" + "tail",
      "x\n" + crlf_on_block_edge,
      std::string(65536, 'y') + "\n",
      mixed_log(120) + "{\"action\": \"license_view\", \"actual_ips_se",
  };
  for (const auto& text : cases) {
    twtest::write_file(dir / "audit.jsonl", text);
    LogTailScan scan;
    EXPECT_EQ(backwards(dir / "audit.jsonl", UINT64_MAX, 0, &scan), whole_reversed(text)) << text.substr(0, 40);
    EXPECT_TRUE(scan.reached_start);
    EXPECT_EQ(scan.size, text.size());
    std::size_t last_end = text.find_last_of("\r\n");
    EXPECT_EQ(scan.lines_end, last_end == std::string::npos ? 0 : last_end + 1) << text.substr(0, 40);
  }
  fs::remove_all(dir);
}

TEST(LogTail, StopsAtAnOffsetAtABudgetAndWhenAsked) {
  fs::path dir = twtest::make_temp_dir();
  fs::path log = dir / "audit.jsonl";
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " " + std::string(100, 'z') + "\n";
  twtest::write_file(log, text);
  auto all = whole_reversed(text);

  // Only the lines that begin at or after the offset.
  const std::size_t at = text.find("line 4990 ");
  LogTailScan scan;
  auto got = backwards(log, UINT64_MAX, at, &scan);
  EXPECT_EQ(got, std::vector<std::string>(all.begin(), all.begin() + 10));
  EXPECT_TRUE(scan.reached_start);

  // The budget, give or take one block read, whole lines only, and it says the start was not reached.
  got = backwards(log, 100000, 0, &scan);
  EXPECT_FALSE(scan.reached_start);
  std::size_t given = 0;
  for (const auto& l : got) given += l.size();
  EXPECT_GT(given, 100000u - 200);
  EXPECT_LT(given, 100000u + 65536);
  EXPECT_EQ(got, std::vector<std::string>(all.begin(), all.begin() + got.size()));

  int n = 0;
  scan = scan_lines_backwards(log, [&](std::string_view) { return ++n < 3; });
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(scan.reached_start);

  // Missing, a directory.
  scan = scan_lines_backwards(dir / "none.jsonl", [](std::string_view) { return true; });
  EXPECT_FALSE(scan.exists);
  fs::create_directories(dir / "dir.jsonl");
  scan = scan_lines_backwards(dir / "dir.jsonl", [](std::string_view) { return true; });
  EXPECT_TRUE(scan.exists);
  EXPECT_TRUE(scan.error.has_value());
  fs::remove_all(dir);
}

TEST(LogTail, TrendOfTheTailEqualsTheWholeFileForALogThatFits) {
  fs::path dir = twtest::make_temp_dir();
  fs::path log = dir / "audit.jsonl";
  const std::string torn = "{\"action\": \"license_view\", \"actual_ips_seen\": 12, \"licensed_ips\": 1";
  const std::string garbled = "{\"action\": \"list_repos\", \"total_ips_actual\": 5, \"ts\": \"2026-01-0\xff";
  for (const std::string& last : {std::string(), torn, garbled, torn + "\n"}) {
    const std::string text = mixed_log(600) + last;
    twtest::write_file(log, text);
    Trend whole = whole_trend(text);
    ASSERT_GT(whole.points.size(), 500u);
    ASSERT_GT(whole.deletions.size(), 20u);
    TrendTail tail = license_trend_tail(log, 5000, 16u << 20);
    EXPECT_TRUE(tail.exists);
    EXPECT_FALSE(tail.error);
    EXPECT_TRUE(tail.whole_log);
    expect_same_trend(tail.trend, whole);
  }
  fs::remove_all(dir);
}

TEST(LogTail, TrendOfALongLogKeepsTheNewestReadings) {
  fs::path dir = twtest::make_temp_dir();
  fs::path log = dir / "audit.jsonl";
  const std::string text = mixed_log(600);
  twtest::write_file(log, text);

  // Cut at the readings: the same as the whole-file trend of the lines from the 100th newest reading on.
  TrendTail tail = license_trend_tail(log, 100, 16u << 20);
  EXPECT_FALSE(tail.whole_log);
  auto lines = tallywick::text::lines_with_ends(text);
  std::size_t from = lines.size(), readings = 0;
  while (readings < 100) {
    --from;
    Trend one = license_trend({lines[from]});
    readings += one.points.size();
  }
  Trend expected = license_trend(std::vector<std::string_view>(lines.begin() + from, lines.end()));
  expect_same_trend(tail.trend, expected);

  // Cut at the bytes: whole lines of the newest part only.
  tail = license_trend_tail(log, 5000, 50000);
  EXPECT_FALSE(tail.whole_log);
  EXPECT_GT(tail.trend.points.size(), 10u);
  EXPECT_LT(tail.trend.points.size(), 100u);
  EXPECT_EQ(tail.trend.points.back().ts, whole_trend(text).points.back().ts);

  // No log, or a directory in its place: no points.
  EXPECT_FALSE(license_trend_tail(dir / "none", 10, 1000).exists);
  fs::create_directories(dir / "dir");
  tail = license_trend_tail(dir / "dir", 10, 1000);
  EXPECT_TRUE(tail.error.has_value());
  EXPECT_TRUE(tail.trend.points.empty());
  fs::remove_all(dir);
}

TEST(LogTail, NewestLineFollowsAppendsAndANewLog) {
  fs::path dir = twtest::make_temp_dir();
  fs::path log = dir / "audit.jsonl";
  int calls = 0;
  NewestLine newest([&](std::string_view l) {
    ++calls;
    return l.find("\"hit\"") != std::string_view::npos;
  });
  EXPECT_FALSE(newest.find(log));  // no log

  std::string text = "{\"hit\": 1}\n";
  for (int i = 0; i < 1000; ++i) text += "{\"other\": " + std::to_string(i) + "}\n";
  twtest::write_file(log, text);
  EXPECT_EQ(newest.find(log), "{\"hit\": 1}\n");
  EXPECT_EQ(calls, 1001);

  // Nothing appended: nothing read again; appended lines only are read.
  calls = 0;
  EXPECT_EQ(newest.find(log), "{\"hit\": 1}\n");
  EXPECT_EQ(calls, 0);
  append_file(log, "{\"other\": -1}\n{\"other\": -2}\n");
  EXPECT_EQ(newest.find(log), "{\"hit\": 1}\n");
  EXPECT_EQ(calls, 2);
  append_file(log, "{\"hit\": 2}\n{\"other\": -3}");  // the final line still without its end
  EXPECT_EQ(newest.find(log), "{\"hit\": 2}\n");
  append_file(log, ", \"hit\": 3}\n");
  EXPECT_EQ(newest.find(log), "{\"other\": -3}, \"hit\": 3}\n");  // one line, as a whole-file reading splits it

  // Cleared and begun again, even when longer than before: searched whole.
  std::string fresh = "{\"cleared\": 1}\n";
  while (fresh.size() < text.size() + 100) fresh += "{\"other\": 0}\n";
  fs::remove(log);
  twtest::write_file(log, fresh);
  EXPECT_FALSE(newest.find(log));
  append_file(log, "{\"hit\": 4}\n");
  EXPECT_EQ(newest.find(log), "{\"hit\": 4}\n");

  // Unreadable: nothing, and a later readable log is searched whole.
  fs::remove(log);
  fs::create_directories(log);
  EXPECT_FALSE(newest.find(log));
  fs::remove(log);
  twtest::write_file(log, "{\"hit\": 5}\n");
  EXPECT_EQ(newest.find(log), "{\"hit\": 5}\n");
  fs::remove_all(dir);
}

// The streaming count and tail give what the whole-file split gives, whatever
// the line ends and wherever a read boundary falls (at 64 KiB).
TEST(AuditLogTail, CountsAndKeepsTheLastLinesAsTheWholeFileSplitDoes) {
  twtest::TempHome home;
  const fs::path p = home.path() / "audit.jsonl";
  const std::string big(65535, 'x');
  const std::vector<std::string> texts = {
      "",
      "{\"a\": 1}\n",
      "one\ntwo\nthree",
      "cr\rcrlf\r\nlf\n\n\r\r\n",
      big + "\r\nafter the boundary\n",      // "\r\n" split across two reads
      big + "\r" + "\rnext\n",              // "\r" ending the first read, then another
      big.substr(1) + "\n\r\ncaf\u00e9\n",  // the boundary inside a line end pair elsewhere
  };
  for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{50}}) {
    for (const auto& text : texts) {
      twtest::write_file(p, text);
      AuditLogTail tail = read_audit_tail(p, keep);
      auto whole = tallywick::text::lines_with_ends(text);
      std::vector<std::string> last;
      for (std::size_t i = whole.size() > keep ? whole.size() - keep : 0; i < whole.size(); ++i) last.emplace_back(whole[i]);
      EXPECT_TRUE(tail.exists);
      EXPECT_FALSE(tail.error);
      EXPECT_EQ(tail.total_lines, whole.size()) << keep << " " << text.size();
      EXPECT_EQ(tail.lines, last) << keep << " " << text.size();
    }
  }
  fs::remove(p);
  EXPECT_FALSE(read_audit_tail(p, 5).exists);
  twtest::write_file(p, "{\"ok\": 1}\n\xff\xfe\n");
  EXPECT_THROW(read_audit_tail(p, 1), std::runtime_error) << "bytes that are no UTF-8 anywhere in the log";
}
