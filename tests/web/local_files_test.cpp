// The local files under hostile or broken conditions, over real HTTP: deep
// JSON in the audit log and the settings, parallel saves, planted links, and
// a data directory that cannot be used. The server must go on serving.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/test_env.h"
#include "tallywick/sc/creds.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One readable audit line. The count is what tells the records apart once they are shown as rows.
std::string record_line(int n) {
  return R"({"action": "scan_zones", "count": )" + std::to_string(n) + R"(, "ts": "2026-01-31T09:30:00+00:00"})" + "\n";
}

// Builds one line of valid JSON whose only difficulty is its depth: nested(2) gives the value
// [[]]. A parser that recurses once per level could run out of stack on it.
std::string nested(std::size_t depth) {
  return R"({"action": "deep", "v": )" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
}

// Each test gets its own home directory and server. The home is declared first so that it is in
// place before the server starts and is removed after it.
class LocalFiles : public ::testing::Test {
 protected:
  // Asked after a hostile request, to show that the process survived it. The ASSERT ends only this
  // helper, not the test that calls it.
  void expect_serving() {
    auto res = app.get("/");
    ASSERT_TRUE(res) << "the server stopped answering";
    EXPECT_EQ(res->status, 200);
  }

  twtest::TempHome home;
  twtest::AppHarness app;
};

}  // namespace

// The text an audit page row shows for `key` among the record's other members; empty when absent.
std::string row_detail(const nlohmann::json& row, const std::string& key) {
  // A row without details is treated as having an empty list. The values are the texts shown on
  // the page, so a count is compared as "3" and not as a number.
  for (const auto& d : row.value("details", nlohmann::json::array()))
    if (d.value("key", "") == key) return d.value("value", "");
  return "";
}

// The deep line stands between two good ones, so a reader that gives up at it would lose the third
// record.
TEST_F(LocalFiles, DeepAuditLineIsAnUnreadableLine) {
  for (std::size_t depth : {50000u, 200000u}) {
    const std::string deep = nested(depth);
    twtest::write_file(home.data_dir() / "audit.jsonl", record_line(1) + deep + record_line(3));

    auto res = app.get("/audit");
    ASSERT_TRUE(res) << depth;
    EXPECT_EQ(res->status, 200);
    json ctx = app.last_context("audit.html");
    // All three lines are counted, but only the two that can be read become rows. The newest comes
    // first, so count 3 is in row 0 and count 1 in row 1.
    EXPECT_EQ(ctx["total_entries"], 3);
    ASSERT_EQ(ctx["rows"].size(), 2u);
    EXPECT_EQ(row_detail(ctx["rows"][0], "count"), "3");
    EXPECT_EQ(row_detail(ctx["rows"][1], "count"), "1");

    res = app.get("/diagnostics");
    ASSERT_TRUE(res) << depth;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(app.last_context("diagnostics.html")["audit_tail"].size(), 2u);

    // The report copies the tail unparsed, the deep line included.
    res = app.get("/diagnostics/download");
    ASSERT_TRUE(res) << depth;
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(deep), std::string::npos);
    expect_serving();
  }
}

TEST_F(LocalFiles, DeepSettingsAreNoSettings) {
  // The address and both keys are present and the JSON is valid, so only the 100,000 levels in the
  // note can cause the refusal.
  twtest::write_file(home.data_dir() / "sc.json",
                     R"({"url": "https://sc.invalid", "access_key": "AKEY-deep", "secret_key": "SKEY-fake-deep", "note": )" +
                         std::string(100000, '[') + std::string(100000, ']') + "}");
  auto res = app.get("/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The settings are dropped as a whole: the address is empty although it stands before the deep
  // part of the file.
  EXPECT_EQ(app.last_context("settings.html")["creds"]["url"], "");
  res = app.get("/diagnostics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Diagnostics shows missing settings as null, where the settings form has an empty text.
  EXPECT_TRUE(app.last_context("diagnostics.html")["sc_url"].is_null());
  res = app.get("/repos");  // a server page without settings goes to the settings page
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  expect_serving();
}

// Saves from many tabs at once and readers in between: every answer is a
// page, and every page shows one whole record.
TEST_F(LocalFiles, ParallelSavesAndReadsOverHttp) {
  // Six savers with 25 rounds make 150 saves, while three readers fetch the page for as long as
  // the saving goes on.
  constexpr int kSavers = 6, kRounds = 25, kReaders = 3;
  std::atomic<int> bad_status{0}, torn{0}, reads{0};
  std::atomic<bool> done{false};
  const std::regex url_field(R"re(name="url" value="https://t(\d+-\d+)\.invalid")re");
  // The pattern contains a closing parenthesis followed by a quote, which would end a plain raw
  // string; hence the re delimiter.
  const std::regex key_field(R"re(name="access_key" value="AKEY-(\d+-\d+)")re");
  // A record must exist before the readers start, because a form with empty fields would not match
  // the patterns and would count as torn. No saver uses the tag 9-9.
  tallywick::sc::creds::save(tallywick::sc::ScCreds{"https://t9-9.invalid", "AKEY-9-9", ""});
  std::vector<std::thread> threads;
  for (int t = 0; t < kSavers; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        // Incomplete settings are stored without a connection test.
        auto res = app.post_form("/settings/sc", {{"url", "https://t" + tag + ".invalid"}, {"access_key", "AKEY-" + tag}});
        if (!res || res->status != 200) ++bad_status;
      }
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      while (!done) {
        auto res = app.get("/settings");
        if (!res || res->status != 200) {
          ++bad_status;
          continue;
        }
        ++reads;
        std::smatch url, key;
        // A page on which either field is missing counts as torn too, not only one whose tags
        // differ. The matches point into the answer's body, so the answer has to stay alive while
        // they are compared.
        if (!std::regex_search(res->body, url, url_field) || !std::regex_search(res->body, key, key_field) ||
            url[1] != key[1])
          ++torn;
      }
    });
  // The savers are the first six threads. They are joined before the flag is set, and the readers
  // after it; joining a reader earlier would wait for ever, as it loops until the flag is true.
  for (int t = 0; t < kSavers; ++t) threads[t].join();
  done = true;
  for (std::size_t t = kSavers; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(bad_status, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // After all the saves, no file whose name starts with sc.json.new may be left in the directory.
  for (const auto& e : fs::directory_iterator(home.data_dir()))
    EXPECT_EQ(e.path().filename().string().rfind("sc.json.new", 0), std::string::npos) << e.path();
}

// The log's place is taken by a link to a file outside the data directory. Clearing the settings
// writes an audit record, which must not follow the link.
TEST_F(LocalFiles, PlantedAuditLinkReceivesNothing) {
  const fs::path victim = home.path() / "victim.txt";
  twtest::write_file(victim, "victim\n");
  // The directory has to be made by hand, because a link can only be created in a directory that
  // exists.
  fs::create_directories(home.data_dir());
  fs::create_symlink(victim, home.data_dir() / "audit.jsonl");
  auto res = app.post_form("/settings/clear", {{"confirm", "DELETE"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);  // the record is lost, the action is not
  EXPECT_EQ(twtest::read_file(victim), "victim\n");
}

// A FIFO where a file should be would block a plain open for good.
TEST_F(LocalFiles, FifosInPlaceOfTheFilesNeverHang) {
  fs::create_directories(home.data_dir());
  ASSERT_EQ(::mkfifo((home.data_dir() / "audit.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((home.data_dir() / "sc.json").c_str(), 0600), 0);
  for (const char* path : {"/", "/settings", "/audit", "/diagnostics", "/diagnostics/download"}) {
    auto res = app.get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
  // A FIFO in place of the settings counts as no settings.
  EXPECT_EQ(app.last_context("settings.html")["creds"]["url"], "");
  // The confirmation word is wrong here, and only the fact that an answer comes is checked.
  auto res = app.post_form("/audit/clear", {{"confirm", "NO"}});
  ASSERT_TRUE(res);
  // The settings FIFO goes first, so the next request is only about the log, where the other FIFO
  // still stands.
  fs::remove(home.data_dir() / "sc.json");
  res = app.post_form("/settings/clear", {{"confirm", "DELETE"}});  // appends to the log's place
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
}

// A link to itself cannot be resolved, and the system reports a loop instead of a missing file. A
// check that expects only "not found" would turn this into an error on each page.
TEST_F(LocalFiles, MarkerLinkLoopCountsAsAbsent) {
  fs::path marker = home.path() / ".sembrel" / ".portable-mode";
  fs::create_directories(marker.parent_path());
  fs::create_symlink(marker, marker);
  for (const char* path : {"/", "/settings", "/audit", "/diagnostics"}) {
    auto res = app.get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
  // The marker is not taken as set, so the data directory stays the usual one.
  EXPECT_EQ(app.last_context("diagnostics.html")["portable"], false);
  EXPECT_EQ(app.last_context("diagnostics.html")["data_dir"], home.data_dir().string());
}

// Every page needs the data directory: each says which path is wrong and how,
// and the pages work again once it is mended.
TEST_F(LocalFiles, UnusableDataDirectoryIsExplainedOnEveryPage) {
  struct Case {
    const char* what;
    std::function<void()> make;
    // Text that must appear in the answer, so that the message names the actual cause and not just
    // the path.
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a file in its place", [&] { twtest::write_file(home.data_dir(), "x"); }, "exists but is not a directory"},
      {"a dangling link",
       [&] {
         // Only the parent is created, since the link itself takes the name of the data directory.
         // Its target is not created, which leaves the link dangling.
         fs::create_directories(home.data_dir().parent_path());
         fs::create_symlink(home.path() / "gone", home.data_dir());
       },
       "is a symbolic link to " + (home.path() / "gone").string()},
  };
  for (const auto& c : cases) {
    c.make();
    for (const char* path : {"/", "/settings", "/audit", "/audit/download", "/diagnostics", "/diagnostics/download",
                             "/stale"}) {
      auto res = app.get(path);
      ASSERT_TRUE(res) << c.what << " " << path;
      EXPECT_EQ(res->status, 500) << c.what << " " << path;
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.what << " " << path;
      // The space after the path makes sure that the directory itself is named and not a file
      // below it.
      EXPECT_NE(res->body.find("data directory " + home.data_dir().string() + " "), std::string::npos)
          << c.what << " " << path << ": " << res->body;
      EXPECT_NE(res->body.find(c.says), std::string::npos) << c.what << " " << path << ": " << res->body;
    }
    // Static files do not depend on the data directory, so the stylesheet is still served while
    // the pages fail.
    auto css = app.get("/static/tallywick.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);

    // Removes the planted file or the link itself, as remove does not follow links. The server has
    // to recover without a restart.
    fs::remove(home.data_dir());
    expect_serving();
    // The page just served may have created the directory, and the next case can only place its
    // link where nothing exists.
    fs::remove_all(home.data_dir());
  }
}

// Failures of parallel requests are reported on standard error one whole line each.
TEST(ConsoleLines, ParallelFailuresNeverInterleave) {
  twtest::TempHome home;
  // Makes each line more than 3,000 characters long, which gives lines written in pieces plenty of
  // room to mix.
  const std::string detail(3000, 'd');
  twtest::AppHarness app([&](tallywick::web::Router& r) {
    r.add("GET", "/t/fail/<int:n>", [&](const tallywick::web::PageRequest& req) -> tallywick::web::PageReply {
      throw std::runtime_error("failure " + std::to_string(req.path_int.at("n")) + " " + detail);
    });
  });
  constexpr int kThreads = 8, kEach = 25;
  // Starts before the first request, so the captured text holds the report of each failure.
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Gives each request a number of its own from 0 to 199: thread 2 in round 3 asks for 53.
      for (int i = 0; i < kEach; ++i) app.get("/t/fail/" + std::to_string(t * kEach + i));
    });
  for (auto& th : threads) th.join();
  std::string err = testing::internal::GetCapturedStderr();
  const std::string prefix = "tallywick: internal error on GET /t/fail/";
  std::size_t start = 0, count = 0;
  while (start < err.size()) {
    auto nl = err.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unterminated line";
    std::string one = err.substr(start, nl - start);
    // Takes the number between the prefix and the next colon, such as 53. A line that does not
    // start with the prefix gets a question mark, so the comparison below fails and prints it.
    std::string n = one.rfind(prefix, 0) == 0 ? one.substr(prefix.size(), one.find(':', prefix.size()) - prefix.size()) : "?";
    // The number from the path must come back in the message, followed by the full detail and
    // nothing else. A line made of two requests' parts fails on one or the other.
    EXPECT_EQ(one, prefix + n + ": failure " + n + " " + detail) << one.substr(0, 120);
    ++count;
    start = nl + 1;
  }
  // 8 threads with 25 requests each have to leave exactly 200 lines.
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kEach));
}
