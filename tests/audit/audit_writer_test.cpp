// The audit writer: exact line form, file creation, failures noted not thrown, and
// whole lines under parallel appends.
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "tallywick/audit/writer.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tallywick::audit::_audit;
using tallywick::audit::append_failure_text;
using tallywick::audit::audit_line;
using tallywick::audit::last_append_failure;

namespace {

// UTC to the second with the offset spelled +00:00; regex_match needs the whole text to fit, so
// fractions of a second fail.
const std::regex kTs(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)");

// Splits at line feeds without adding an empty entry after the last one, so two complete lines
// give two entries and sizes can be compared with the number of records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));  // a line without its line feed: a torn write
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

TEST(AuditWriter, ExactLinesOfTheSettingsAndLogActions) {
  const std::string ts = "2026-01-31T09:30:00+00:00";
  struct Case {
    json record;
    std::string line;
  } cases[] = {
      {{{"action", "settings_clear"}, {"result", "ok"}, {"ts", ts}},
       R"({"action": "settings_clear", "result": "ok", "ts": "2026-01-31T09:30:00+00:00"})"},
      {{{"action", "audit_log_cleared"}, {"result", "ok"}, {"ts", ts}},
       R"({"action": "audit_log_cleared", "result": "ok", "ts": "2026-01-31T09:30:00+00:00"})"},
      {{{"user", "analyst"}, {"ts", ts}, {"sc_version", "6.4.5"}, {"result", "ok"}, {"action", "settings_save"}},
       R"({"action": "settings_save", "result": "ok", "sc_version": "6.4.5", "ts": "2026-01-31T09:30:00+00:00", "user": "analyst"})"},
      // Server values keep their JSON type; missing ones are null.
      {{{"action", "settings_save"}, {"result", "ok"}, {"sc_version", 6}, {"user", nullptr}, {"ts", ts}},
       R"({"action": "settings_save", "result": "ok", "sc_version": 6, "ts": "2026-01-31T09:30:00+00:00", "user": null})"},
      {{{"action", "settings_save"},
        {"result", "fail"},
        {"error", "401 Unauthorized \u2014 API key invalid or user lacks permission. Check Access Key + Secret Key in Settings."},
        {"ts", ts}},
       R"({"action": "settings_save", "error": "401 Unauthorized \u2014 API key invalid or user lacks permission. Check Access Key + Secret Key in Settings.", "result": "fail", "ts": "2026-01-31T09:30:00+00:00"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(audit_line(c.record), c.line + "\n");
}

TEST(AuditWriter, EscapesAndCodePointOrder) {
  // U+FF01 sorts before U+1F600 by code point (UTF-16 order would differ).
  json rec = {{"\xF0\x9F\x98\x80", 1}, {"\xEF\xBC\x81", 2}, {"Z", 3}, {"a", 4}, {"\xC3\xA9", 5},
              {"text", "tab\there \"quoted\" back\\slash \x01 \xC3\xA9 \xF0\x9F\x98\x80"}};
  EXPECT_EQ(audit_line(rec),
            "{\"Z\": 3, \"a\": 4, \"text\": \"tab\\there \\\"quoted\\\" back\\\\slash \\u0001 \\u00e9 \\ud83d\\ude00\", "
            "\"\\u00e9\": 5, \"\\uff01\": 2, \"\\ud83d\\ude00\": 1}\n");
}

TEST(AuditWriter, FirstRecordCreatesDirectoryAndFileAndReplacesTs) {
  twtest::TempHome home;
  ASSERT_FALSE(fs::exists(home.data_dir()));
  json rec = {{"action", "settings_clear"}, {"result", "ok"}, {"ts", "1999-01-01T00:00:00+00:00"}};
  // _audit overwrites ts in the caller's record, so the checks below can read the exact time back
  // from rec and look for it in the file.
  _audit(rec);
  ASSERT_TRUE(rec.contains("ts"));
  std::string ts = rec["ts"];
  EXPECT_TRUE(std::regex_match(ts, kTs)) << ts;
  EXPECT_NE(ts, "1999-01-01T00:00:00+00:00");

  std::string text = twtest::read_file(home.data_dir() / "audit.jsonl");
  EXPECT_EQ(text, R"({"action": "settings_clear", "result": "ok", "ts": ")" + ts + "\"}\n");

  json second = {{"action", "audit_log_cleared"}, {"result", "ok"}};
  _audit(second);
  auto lines = lines_of(twtest::read_file(home.data_dir() / "audit.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[1])["action"], "audit_log_cleared");
}

TEST(AuditWriter, UnwritableLogLosesTheRecordAndNotesIt) {
  // plant puts something other than a regular file at the log path before the first record. The
  // pipe is a case of its own: a plain blocking open for writing waits until a reader appears, and
  // _audit must return.
  struct Case {
    const char* name;
    std::function<void(const fs::path& log)> plant;
    std::string reason;  // in the note's text
  } cases[] = {
      {"directory", [](const fs::path& log) { fs::create_directories(log); }, "holds a directory"},
      {"link to a file",
       [](const fs::path& log) {
         twtest::write_file(log.parent_path() / "elsewhere", "kept\n");
         fs::create_symlink(log.parent_path() / "elsewhere", log);
       },
       "symbolic link"},
      {"dangling link", [](const fs::path& log) { fs::create_symlink(log.parent_path() / "absent", log); },
       "symbolic link"},
      {"pipe without a reader", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       "pipe or device"},
  };
  for (const auto& c : cases) {
    twtest::TempHome home;
    fs::create_directories(home.data_dir());
    const fs::path log = home.data_dir() / "audit.jsonl";
    c.plant(log);
    EXPECT_FALSE(last_append_failure(log.string())) << c.name;
    for (const char* action : {"settings_clear", "list_repos"}) {
      json rec = {{"action", action}, {"result", "ok"}};
      EXPECT_NO_THROW(_audit(rec)) << c.name;
    }
    auto note = last_append_failure(log.string());
    ASSERT_TRUE(note) << c.name;
    EXPECT_EQ(note->lost, 2) << c.name;
    EXPECT_EQ(note->last_action, "list_repos");
    EXPECT_EQ(note->path, log.string());
    EXPECT_TRUE(std::regex_match(note->first_ts, kTs));
    // Empty because no append to this path has succeeded yet.
    EXPECT_TRUE(note->last_ok_ts.empty());
    const std::string text = append_failure_text(*note);
    EXPECT_NE(text.find("2 audit records could not be written to " + log.string()), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_NE(text.find("Records are not being kept."), std::string::npos) << text;
    // Present just in the case of a link to a file, whose target must be untouched: the writer
    // does not write through the link.
    if (fs::exists(log.parent_path() / "elsewhere")) {
      EXPECT_EQ(twtest::read_file(log.parent_path() / "elsewhere"), "kept\n");
    }
    // Another log's note is not this one's.
    EXPECT_FALSE(last_append_failure((home.path() / "other.jsonl").string()));

    // Once the place is a file again, records are kept; the loss stays noted.
    fs::remove_all(log);
    json rec = {{"action", "settings_clear"}, {"result", "ok"}};
    _audit(rec);
    note = last_append_failure(log.string());
    ASSERT_TRUE(note);
    // A later success leaves lost at 2 and fills last_ok_ts. The lost records are not written
    // again, so the new file has one line.
    EXPECT_EQ(note->lost, 2);
    EXPECT_EQ(note->last_ok_ts, rec["ts"]);
    EXPECT_NE(append_failure_text(*note).find("Appending has worked again since"), std::string::npos);
    EXPECT_EQ(lines_of(twtest::read_file(log)).size(), 1u);
  }
  {
    // The data directory cannot be created: a file is in the way.
    twtest::TempHome home;
    twtest::write_file(home.data_dir(), "not a directory");
    json rec = {{"action", "settings_clear"}, {"result", "ok"}};
    EXPECT_NO_THROW(_audit(rec));
    EXPECT_EQ(twtest::read_file(home.data_dir()), "not a directory");
  }
}

TEST(AuditWriter, ARecordCutShortByAFullDiskIsNotedAsLost) {
  twtest::TempHome home;
  fs::create_directories(home.data_dir());
  const fs::path log = home.data_dir() / "audit.jsonl";
  twtest::write_file(log, "{}\n");
  // A file size limit stands in for a full disk: the write stops part way.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ ends a process that writes past the limit; when it is ignored, the write
    // returns short or fails and the writer can note it.
    signal(SIGXFSZ, SIG_IGN);
    // The file already has 3 bytes, the braces and a line feed, so a limit of 10 leaves room for
    // 7, the number looked for in the note. The part written stays in the file, whose final size
    // is 10.
    rlimit lim{10, 10};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
    json rec = {{"action", "settings_clear"}, {"result", "ok"}};
    _audit(rec);
    auto note = last_append_failure(log.string());
    if (!note || note->lost != 1) _exit(4);
    if (append_failure_text(*note).find("only part of the line was written (7 of ") == std::string::npos) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(twtest::read_file(log).size(), 10u);
}

TEST(AuditWriter, ReadOnlyDataDirectoryLosesTheRecordAndNotesIt) {
  twtest::TempHome home;
  fs::create_directories(home.data_dir());
  // The parents stay searchable so that the refusal comes from the data directory itself, which at
  // 0555 can be entered but takes no new file. A closed parent would give the same error for
  // another reason.
  fs::permissions(home.path(), fs::perms(0755));
  fs::permissions(home.path() / ".sembrel", fs::perms(0755));
  fs::permissions(home.data_dir(), fs::perms(0555));

  // Root ignores permissions, so the write is attempted from an unprivileged child then.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0) {
      passwd* nobody = getpwnam("nobody");
      // The group goes first, since after setuid the process no longer has the right to change it.
      if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    }
    json rec = {{"action", "settings_clear"}, {"result", "ok"}};
    try {
      _audit(rec);
    } catch (...) {
      _exit(2);
    }
    auto note = last_append_failure((home.data_dir() / "audit.jsonl").string());
    if (!note || note->last_error != "Permission denied") _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Code 3 means the child could not become another user, so the writer was not tested at all; it
  // is told apart from a failure of the writer.
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not drop privileges";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(home.data_dir() / "audit.jsonl"));
  fs::permissions(home.data_dir(), fs::perms(0700));
}

TEST(AuditWriter, ParallelAppendsStayWholeLines) {
  twtest::TempHome home;
  constexpr int kThreads = 16, kPerThread = 200;
  const std::string filler(6000, 'x');  // longer than the pipe-atomic 4 KiB
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. filler can be shared by reference, since
    // the threads just read it and are joined before it goes out of scope.
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each pad ends in a number of its own, t * 200 + i, so thread 3 at i 5 writes 605, and a
        // line mixed from two records can be recognised.
        json rec = {{"action", "stale_scan"}, {"thread", t}, {"i", i},
                    {"pad", filler + "\u2014" + std::to_string(t * kPerThread + i)}};
        _audit(rec);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::string text = twtest::read_file(home.data_dir() / "audit.jsonl");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    // The false turns off exceptions, so broken text gives a discarded value that the next line
    // reports.
    json rec = json::parse(line, nullptr, false);
    ASSERT_FALSE(rec.is_discarded()) << line.substr(0, 120);
    int t = rec["thread"], i = rec["i"];
    EXPECT_EQ(rec["pad"], filler + "\u2014" + std::to_string(t * kPerThread + i));
    EXPECT_TRUE(std::regex_match(rec["ts"].get<std::string>(), kTs));
    seen.insert({t, i});
  }
  // 3200 lines and 3200 distinct pairs together mean that no record is missing or written twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}
