// The audit log page, its download and its clearing, over real HTTP.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/test_env.h"
#include "tallywick/text.h"
#include "tallywick/audit/reader.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One complete log line with its line end. The number goes into "count", which lets a test tell
// from a row which line it came from. The record has no "result" member.
std::string record_line(int n) {
  return R"({"action": "list_repos", "count": )" + std::to_string(n) +
         R"(, "total_ips_actual": 10, "total_ips_sc": 12, "ts": "2026-01-31T09:30:00+00:00"})" + "\n";
}

// The text an audit page row shows for `key` among the record's other members; empty when absent.
std::string row_detail(const nlohmann::json& row, const std::string& key) {
  // A key that is absent and a key with an empty value give the same answer.
  for (const auto& d : row.value("details", nlohmann::json::array()))
    if (d.value("key", "") == key) return d.value("value", "");
  return "";
}

// The tests write the log file directly and then read it back through the running application, so
// lines the application would not write itself can be tried.
class AuditPage : public ::testing::Test {
 protected:
  fs::path log() const { return home.data_dir() / "audit.jsonl"; }
  // Replaces the whole file, so a test can try several logs one after the other.
  void write_log(const std::string& text) const { twtest::write_file(log(), text); }
  json page() {
    auto res = app.get("/audit");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    return app.last_context("audit.html");
  }

  // Declared before the harness, so it outlives it.
  twtest::TempHome home;
  twtest::AppHarness app;
};

}  // namespace

TEST_F(AuditPage, LastTwoHundredLinesNewestFirstBadLinesDroppedButCounted) {
  std::string text;
  for (int n = 1; n <= 250; ++n) text += n == 120 ? "{not json\n" : record_line(n);
  write_log(text);

  json ctx = page();
  // The total covers the whole file, with the lines outside the window and the bad one.
  EXPECT_EQ(ctx["total_entries"], 250);
  EXPECT_EQ(ctx["log_path"], log().string());
  ASSERT_EQ(ctx["rows"].size(), 199u);
  EXPECT_EQ(row_detail(ctx["rows"][0], "count"), "250");
  EXPECT_EQ(row_detail(ctx["rows"][198], "count"), "51");
  for (const auto& row : ctx["rows"]) EXPECT_NE(row_detail(row, "count"), "120");
  EXPECT_EQ(ctx["rows"][0]["action"], "list_repos");
  EXPECT_EQ(ctx["rows"][0]["time"], "2026-01-31 09:30:00");
  // action and ts have members of their own in the row, so the details hold the rest, with numbers
  // turned into text.
  EXPECT_EQ(ctx["rows"][0]["details"], json::array({{{"key", "count"}, {"value", "250"}},
                                                    {{"key", "total_ips_actual"}, {"value", "10"}},
                                                    {{"key", "total_ips_sc"}, {"value", "12"}}}));
}

// The total counts lines, not records. The third case has a record, a blank line, garbage and a
// record whose line end was cut off: four lines, two rows. In the fourth, a line of spaces and a
// JSON array followed by other text are counted but give no row. In the last, the "\r\n" after a
// complete record is a blank line of its own.
TEST_F(AuditPage, TotalCountsBlankBadAndUnterminatedLines) {
  struct Case {
    std::string text;
    int total;
    std::vector<int> counts;  // newest first
  } cases[] = {
      {"", 0, {}},
      {"\n", 1, {}},
      {record_line(1) + "\n" + "garbage\n" + record_line(2).substr(0, record_line(2).size() - 1), 4, {2, 1}},
      {record_line(1) + "   \n" + "[1, 2] trailing\n" + record_line(3), 4, {3, 1}},
      {record_line(1) + "\r\n" + record_line(2), 3, {2, 1}},
  };
  for (const auto& c : cases) {
    write_log(c.text);
    json ctx = page();
    EXPECT_EQ(ctx["total_entries"], c.total) << c.text;
    ASSERT_EQ(ctx["rows"].size(), c.counts.size()) << c.text;
    for (std::size_t i = 0; i < c.counts.size(); ++i)
      EXPECT_EQ(row_detail(ctx["rows"][i], "count"), std::to_string(c.counts[i]));
  }
}

TEST_F(AuditPage, NoLogOrUnreadableLogShowsNothing) {
  json ctx = page();
  EXPECT_EQ(ctx["rows"], json::array());
  EXPECT_EQ(ctx["total_entries"], 0);
  // Looking at the page must not create the log.
  EXPECT_FALSE(fs::exists(log()));

  fs::create_directories(log());  // reading fails
  ctx = page();
  EXPECT_EQ(ctx["rows"], json::array());
  EXPECT_EQ(ctx["total_entries"], 0);
}

TEST_F(AuditPage, ShowsRecordsReadably) {
  write_log(R"({"action": "settings_save", "error": "401 Unauthorized \u2014 <b>", "result": "fail", "ts": "2026-01-31T09:30:00+00:00"})"
            "\n"
            R"({"action": "cidr_breakdown", "buckets": 4, "mask": 24, "total_rows_seen": 900, "ts": "2026-02-01T10:00:05+00:00", "within": null})"
            "\n");
  auto res = app.get("/audit");
  ASSERT_TRUE(res);
  const std::string& html = res->body;
  EXPECT_NE(html.find("2026-02-01 10:00:05"), std::string::npos);
  EXPECT_NE(html.find("cidr_breakdown"), std::string::npos);
  EXPECT_NE(html.find(">mask</span>=<bdi>24</bdi>"), std::string::npos);  // outside text, isolated
  EXPECT_NE(html.find(">within</span>=<bdi>null</bdi>"), std::string::npos);
  EXPECT_NE(html.find("401 Unauthorized \u2014 &lt;b&gt;"), std::string::npos);
  // The page's own <bdi> tags do not match this search, so a hit could come just from the record's
  // text left unescaped.
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  // Newest first.
  EXPECT_LT(html.find("cidr_breakdown"), html.find("settings_save"));
  EXPECT_NE(html.find("name=\"confirm\""), std::string::npos);
}

// The result is worked out when a record stores none. Three of the records are bulk deletions: 2
// deleted and 1 failed is partial, 0 and 2 is fail, 0 and 0 is ok. A listing without a result is
// ok, and a stored "fail" is kept.
TEST_F(AuditPage, EveryRecordHasAResult) {
  write_log(R"({"action": "list_repos", "count": 2, "total_ips_actual": 9, "total_ips_sc": 9, "ts": "2026-01-31T09:30:00+00:00"})"
            "\n"
            R"({"action": "scan_result_bulk_delete", "deleted_fail": 1, "deleted_ok": 2, "requested": 3, "ts": "2026-01-31T09:31:00+00:00"})"
            "\n"
            R"({"action": "scan_result_bulk_delete", "deleted_fail": 2, "deleted_ok": 0, "requested": 2, "ts": "2026-01-31T09:32:00+00:00"})"
            "\n"
            R"({"action": "scan_result_bulk_delete", "deleted_fail": 0, "deleted_ok": 0, "requested": 0, "ts": "2026-01-31T09:33:00+00:00"})"
            "\n"
            R"({"action": "settings_save", "error": "x", "result": "fail", "ts": "2026-01-31T09:34:00+00:00"})"
            "\n");
  auto res = app.get("/audit");
  ASSERT_TRUE(res);
  json ctx = app.last_context("audit.html");
  std::vector<std::string> results;
  for (const auto& row : ctx["rows"]) results.push_back(row["result"]);
  // Newest first, so the list runs opposite to the order in which the lines were written.
  EXPECT_EQ(results, (std::vector<std::string>{"fail", "ok", "fail", "partial", "ok"}));
  EXPECT_NE(res->body.find(R"(<span class="badge warn"><bdi>partial</bdi></span>)"), std::string::npos);
  // The records themselves stay as stored: no result member is added.
  EXPECT_FALSE(twtest::audit_records(home).at(0).contains("result"));
}

// A line that is not JSON is skipped, but a byte that is not UTF-8 fails the whole page, even with
// a good record before it. The diagnostics page and its download fail in the same way.
TEST_F(AuditPage, InvalidUtf8IsAnInternalError) {
  write_log(record_line(1) + "{\"action\": \"x\xff\"}\n");
  for (const char* path : {"/audit", "/diagnostics", "/diagnostics/download"}) {
    auto res = app.get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << path;
  }
  // The download hands over the bytes as they are.
  auto res = app.get("/audit/download");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, twtest::read_file(log()));
}

TEST_F(AuditPage, DownloadIsTheFileUnchanged) {
  auto res = app.get("/audit/download");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "No audit log yet.");

  // A broken line, a carriage return, a blank line, an escaped and a raw é, and no final line end:
  // parsing and writing the log again would change at least one of them.
  std::string bytes = record_line(1) + "not json\r\n\n" + R"({"s": "\u00e9 raw é"})";  // no final line end
  write_log(bytes);
  res = app.get("/audit/download");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, bytes);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/jsonl");
  // The time in the name varies, so its digits are matched by pattern; regex_match requires the
  // whole header to fit.
  EXPECT_TRUE(std::regex_match(res->get_header_value("Content-Disposition"),
                               std::regex(R"(attachment; filename="tallywick-audit-\d{8}-\d{6}\.jsonl")")))
      << res->get_header_value("Content-Disposition");
  EXPECT_EQ(twtest::read_file(log()), bytes);  // downloading writes nothing
}

TEST_F(AuditPage, ClearNeedsTheExactWordThenLeavesOneRecord) {
  std::string text;
  for (int n = 1; n <= 5; ++n) text += record_line(n);
  write_log(text);

  // No field, an empty one, lower case, a space before, a space after, and the right word under
  // the wrong name. The word is compared as sent, without trimming or folding case.
  httplib::Params refused[] = {{}, {{"confirm", ""}}, {{"confirm", "delete"}}, {{"confirm", " DELETE"}},
                               {{"confirm", "DELETE "}}, {{"other", "DELETE"}}};
  for (const auto& form : refused) {
    auto res = app.post_form("/audit/clear", form);
    ASSERT_TRUE(res);
    // A refusal redirects just as a successful clearing does, so the status cannot tell them
    // apart; the unchanged file can. It also shows that a refusal adds no record.
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/audit");
    EXPECT_EQ(twtest::read_file(log()), text);
  }

  auto res = app.post_form("/audit/clear", {{"confirm", "DELETE"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/audit");
  auto records = twtest::audit_records(home);
  // The record of the clearing is written after the old log is gone, otherwise it would be lost
  // along with the rest.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["action"], "audit_log_cleared");
  EXPECT_EQ(records[0]["result"], "ok");
  // Compares the stored text itself: the order of the members, the space after each colon and
  // comma, the UTC offset and the single line end.
  EXPECT_TRUE(std::regex_match(twtest::read_file(log()),
                               std::regex(R"(\{"action": "audit_log_cleared", "result": "ok", "ts": ")"
                                          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00"\}\n)")))
      << twtest::read_file(log());

  json ctx = page();
  // Still one, so showing the page adds no record.
  EXPECT_EQ(ctx["total_entries"], 1);
  ASSERT_EQ(ctx["rows"].size(), 1u);
  EXPECT_EQ(ctx["rows"][0]["action"], "audit_log_cleared");
}

TEST_F(AuditPage, ClearWithoutALogStartsOneAndUndeletableLogStillRedirects) {
  ASSERT_TRUE(app.post_form("/audit/clear", {{"confirm", "DELETE"}}));
  ASSERT_EQ(twtest::audit_records(home).size(), 1u);

  // A log that cannot be deleted (a directory in its place): the answer is the same redirect.
  fs::remove(log());
  // The inner directory keeps the log's place from being empty, since a plain remove would delete
  // an empty directory.
  fs::create_directories(log() / "inner");
  auto res = app.post_form("/audit/clear", {{"confirm", "DELETE"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_TRUE(fs::is_directory(log()));
}


// Records that cannot be appended are named on the audit page, the
// diagnostics page and its report, not lost in silence.
TEST(AuditAppendFailure, ShownOnTheAuditAndDiagnosticsPagesAndTheReport) {
  // Both cases run in one process and both expect a count of 3, so the count of lost records
  // starts again with each harness.
  struct Case {
    const char* name;
    bool link;  // else a directory
    std::string reason;
  } cases[] = {
      {"a link to another file", true, "the log's place holds a symbolic link, which is not followed"},
      {"a directory", false, "the log's place holds a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twtest::TempHome home;
    // The data directory must exist before a link or a directory can be put in the log's place.
    fs::create_directories(home.data_dir());
    const fs::path log = home.data_dir() / "audit.jsonl";
    const fs::path elsewhere = home.path() / "elsewhere.jsonl";
    if (c.link) {
      // The target holds a known record, so a write through the link would show as a change to
      // this file.
      twtest::write_file(elsewhere, record_line(1));
      fs::create_symlink(elsewhere, log);
    } else {
      fs::create_directories(log / "inner");
    }
    twtest::AppHarness app;
    ASSERT_EQ(app.get("/audit")->status, 200);
    // Nothing has been appended yet. The obstacle is reported once a record has been lost, not
    // because it is there.
    EXPECT_TRUE(app.last_context("audit.html")["append_failure"].is_null());

    // Each clearing loses its record but still answers with the usual redirect: a failed append
    // does not stop the action.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(app.post_form("/settings/clear", {{"confirm", "DELETE"}})->status, 302);
    if (c.link) {
      EXPECT_EQ(twtest::read_file(elsewhere), record_line(1));  // nothing written through the link
    }

    auto audit_page = app.get("/audit");
    ASSERT_EQ(audit_page->status, 200);
    json ctx = app.last_context("audit.html");
    ASSERT_TRUE(ctx["append_failure"].is_string());
    const std::string text = ctx["append_failure"];
    EXPECT_NE(text.find("3 audit records could not be written to " + log.string() + " since this program started"),
              std::string::npos) << text;
    // The message also names the action whose record was lost.
    EXPECT_NE(text.find(", settings_clear, was lost at "), std::string::npos) << text;
    EXPECT_NE(text.find(": " + c.reason + ". Records are not being kept."), std::string::npos) << text;
    EXPECT_EQ(ctx["append_failing"], true);
    EXPECT_NE(audit_page->body.find("Records are missing from the audit log."), std::string::npos);
    EXPECT_NE(audit_page->body.find("3 audit records could not be written"), std::string::npos);
    // A directory can be neither appended to nor read, so the page shows both problems side by
    // side.
    if (!c.link) {
      EXPECT_TRUE(ctx["read_error"].is_string());  // and the log itself cannot be read either
      EXPECT_NE(audit_page->body.find("The audit log could not be read."), std::string::npos);
    }

    auto diag = app.get("/diagnostics");
    ASSERT_EQ(diag->status, 200);
    // The same text word for word, and the report below repeats it after its own label.
    EXPECT_EQ(app.last_context("diagnostics.html")["append_failure"], text);
    EXPECT_NE(diag->body.find("Records are missing from the audit log."), std::string::npos);
    auto report = app.get("/diagnostics/download");
    ASSERT_EQ(report->status, 200);
    EXPECT_NE(report->body.find("APPEND FAILED: " + text + "\n"), std::string::npos) << report->body;

    // The place is a file again: records are kept, and the loss is still told.
    fs::remove_all(log);
    ASSERT_EQ(app.post_form("/settings/clear", {{"confirm", "DELETE"}})->status, 302);
    // Just the new record: the three lost ones are not written afterwards.
    EXPECT_EQ(twtest::audit_records(home).size(), 1u);
    ASSERT_EQ(app.get("/audit")->status, 200);
    ctx = app.last_context("audit.html");
    // append_failing tells the present state, while append_failure keeps the account of what was
    // lost. After recovery the first turns false and the second still gives the count of 3.
    EXPECT_EQ(ctx["append_failing"], false);
    const std::string after = ctx["append_failure"];
    EXPECT_NE(after.find("3 audit records could not be written"), std::string::npos) << after;
    EXPECT_NE(after.find("Appending has worked again since"), std::string::npos) << after;
  }
}
