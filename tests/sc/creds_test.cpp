/*
 * Exercises storing the connection settings in sc.json: saving, loading, clearing and removing
 * leftover temporaries, also with parallel savers, killed processes, failing writes and planted
 * links. Tests that touch the disk create a TempHome first, and the creds calls then work in its
 * data directory. The concurrency tests write records whose fields all derive from one saver and
 * round number, so a reader can rebuild the expected record from the URL and notice any mixture.
 * Other helpers look at file modes, remaining temporaries and open descriptors to show what a save
 * leaves behind.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "tallywick/paths.h"
#include "tallywick/sc/creds.h"

namespace fs = std::filesystem;
using namespace tallywick;
using namespace tallywick::sc;

TEST(Creds, DerivedValues) {
  // Fields are given in the order url, access key, secret key, verify_tls, note. Both trailing
  // slashes must go, not just one.
  ScCreds c{"https://sc.example//", "a", "s", true, ""};
  EXPECT_EQ(c.base_url(), "https://sc.example");
  EXPECT_TRUE(c.is_configured());
  // Blanking the secret key alone is enough to make the record unconfigured.
  c.secret_key.clear();
  EXPECT_FALSE(c.is_configured());
  EXPECT_EQ(ScCreds{"https://sc.example/x/"}.base_url(), "https://sc.example/x");
}

TEST(Creds, SaveWritesExactLayoutOwnerOnlyAndLoadsBack) {
  twtest::TempHome home;
  ScCreds c{"https://sc.example", "ak", "sk", false, "caf\u00e9 \"note\""};
  creds::save(c);
  fs::path file = home.data_dir() / "sc.json";
  // Compares exact bytes: key order, two-space indent, the final newline, and é written as an
  // ASCII escape.
  EXPECT_EQ(twtest::read_file(file),
            "{\n  \"url\": \"https://sc.example\",\n  \"access_key\": \"ak\",\n  \"secret_key\": \"sk\",\n"
            "  \"verify_tls\": false,\n  \"note\": \"caf\\u00e9 \\\"note\\\"\"\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(home.data_dir() / "sc.json.new"));

  auto back = creds::load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, c.url);
  EXPECT_EQ(back->secret_key, "sk");
  EXPECT_FALSE(back->verify_tls);
  EXPECT_EQ(back->note, c.note);
}

TEST(Creds, SaveReplacesLeftoverTemporaryWithWidePermissions) {
  twtest::TempHome home;
  // If a save reused this file with its 0644 mode, the renamed result could be readable by others;
  // the mode check below rules that out.
  twtest::write_file(home.data_dir() / "sc.json.new", "garbage");
  ::chmod((home.data_dir() / "sc.json.new").c_str(), 0644);
  creds::save(ScCreds{"u", "a", "s"});
  struct stat st{};
  ASSERT_EQ(::stat((home.data_dir() / "sc.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Creds, LenientReading) {
  struct Case {
    std::string text;
    bool present;
    std::string url, access, secret, note;
    bool verify;
  };
  // The keys and url are trimmed, but the note keeps its blanks. Other types become text, such as
  // 12 to "12" and null to "None". An absent verify_tls means true, while a present one follows
  // the falsy rule: null, 0, "" and [] give false, yet the text "false" is non-empty and gives
  // true.
  const std::vector<Case> cases = {
      {"not json", false},
      {"[1,2]", false},
      {"\"text\"", false},
      {"{\"url\": \"caf\xC3\"}", false},  // invalid UTF-8 counts as no settings
      {"{}", true, "", "", "", "", true},
      {R"({"note":"  n  ","secret_key":" s ","url":" https://x/ ","access_key":"a","extra":1})", true,
       "https://x/", "a", "s", "  n  ", true},
      {R"({"url": 12, "access_key": true, "secret_key": null, "verify_tls": "false"})", true, "12", "True",
       "None", "", true},
      {R"({"verify_tls": 0})", true, "", "", "", "", false},
      {R"({"verify_tls": []})", true, "", "", "", "", false},
      {R"({"verify_tls": ""})", true, "", "", "", "", false},
      {R"({"verify_tls": null})", true, "", "", "", "", false},
      {R"({"verify_tls": {"a":1}})", true, "", "", "", "", true},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps one case's file from reaching the next.
    twtest::TempHome home;
    twtest::write_file(home.data_dir() / "sc.json", c.text);
    auto got = creds::load();
    ASSERT_EQ(got.has_value(), c.present) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->url, c.url) << c.text;
    EXPECT_EQ(got->access_key, c.access) << c.text;
    EXPECT_EQ(got->secret_key, c.secret) << c.text;
    EXPECT_EQ(got->note, c.note) << c.text;
    EXPECT_EQ(got->verify_tls, c.verify) << c.text;
  }
}

TEST(Creds, MissingFileAndClear) {
  twtest::TempHome home;
  EXPECT_FALSE(creds::load());
  EXPECT_TRUE(fs::is_directory(home.data_dir()));  // asking for the path creates the directory
  EXPECT_NO_THROW(creds::clear());                  // nothing stored is no error
  creds::save(ScCreds{"u", "a", "s"});
  twtest::write_file(home.data_dir() / "sc.json.new", "leftover");
  // Clearing removes sc.json alone; the temporary beside it must survive.
  creds::clear();
  EXPECT_FALSE(fs::exists(home.data_dir() / "sc.json"));
  EXPECT_TRUE(fs::exists(home.data_dir() / "sc.json.new"));
}

namespace {

// Matches by prefix, so both the bare name sc.json.new and names with a suffix are found.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("sc.json.new", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

// Listing the directory opens a descriptor of its own, which is counted as well. Compare two
// results of this function with each other, not with an absolute number.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Follows links, and the mask also keeps the setuid, setgid and sticky bits. If stat fails, the
// test is marked failed and 0 is returned.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The record that saver `t` writes in round `i`: every field tells the others apart.
ScCreds numbered(int t, int i) {
  std::string tag = std::to_string(t) + "-" + std::to_string(i);
  return ScCreds{"https://sc" + tag + ".invalid", "AKEY-" + tag, "SKEY-fake-" + tag, i % 2 == 0,
                 std::string(static_cast<std::size_t>(100 + 37 * t), 'n') + tag};
}

bool is_whole(const ScCreds& c) {
  auto dot = c.url.find(".invalid");
  if (c.url.rfind("https://sc", 0) != 0 || dot == std::string::npos) return false;
  std::string tag = c.url.substr(10, dot - 10);
  auto dash = tag.find('-');
  int t = std::stoi(tag.substr(0, dash)), i = std::stoi(tag.substr(dash + 1));
  ScCreds want = numbered(t, i);
  return c.access_key == want.access_key && c.secret_key == want.secret_key && c.verify_tls == want.verify_tls &&
         c.note == want.note;
}

}  // namespace

TEST(Creds, DeepNestingIsNoSettings) {
  const std::string deep(200000, '[');
  // Only the third text is a well-formed object, so only its depth can be the reason to refuse it.
  // All of them must give an empty result rather than exhaust the stack.
  const std::vector<std::string> texts = {
      deep,
      deep + std::string(200000, ']'),
      R"({"url": "https://sc.invalid", "note": )" + std::string(60000, '[') + std::string(60000, ']') + "}",
      R"({"url": "https://sc.invalid", "verify_tls": )" + std::string(100000, '{') + "}",
  };
  for (const auto& text : texts) {
    twtest::TempHome home;
    twtest::write_file(home.data_dir() / "sc.json", text);
    EXPECT_FALSE(creds::load()) << text.substr(0, 60);
  }
  // Nesting a real file could have is still read.
  twtest::TempHome home;
  // The value is a list nested 100 deep; being non-empty, it reads as verify_tls true.
  twtest::write_file(home.data_dir() / "sc.json", R"({"url": "u", "verify_tls": )" + std::string(100, '[') + "1" +
                                                      std::string(100, ']') + "}");
  auto c = creds::load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url, "u");
  EXPECT_TRUE(c->verify_tls);
}

// Savers and readers at once (two tabs, a double submit, two instances):
// every read sees one whole record, no save fails, and no temporary stays.
TEST(Creds, ParallelSavesNeverTearOrLoseTheFile) {
  twtest::TempHome home;
  // A record exists before any thread starts, so a reader that finds none has caught a gap during
  // replacement.
  creds::save(numbered(0, 0));
  constexpr int kSavers = 8, kRounds = 150, kReaders = 4;
  std::atomic<int> save_failures{0}, torn{0}, missing{0}, reads{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSavers; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // An exception leaving a thread function would end the whole process, so failures are
        // counted here and checked after the joins.
        try {
          creds::save(numbered(t, i));
        } catch (const std::exception&) {
          ++save_failures;
        }
      }
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      // Readers run until done is set, so they overlap the savers for as long as those work.
      while (!done) {
        auto c = creds::load();
        ++reads;
        if (!c) ++missing;
        else if (!is_whole(*c)) ++torn;
      }
    });
  // The savers fill the first kSavers slots. They are joined before done is set; joining a reader
  // earlier would wait forever.
  for (int t = 0; t < kSavers; ++t) threads[t].join();
  done = true;
  for (std::size_t t = kSavers; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(save_failures, 0);
  EXPECT_EQ(missing, 0) << "of " << reads << " reads";
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  auto last = creds::load();
  ASSERT_TRUE(last);
  EXPECT_TRUE(is_whole(*last));
  EXPECT_EQ(mode_of(home.data_dir() / "sc.json"), 0600u);
  EXPECT_TRUE(temporaries(home.data_dir()).empty());
}

// Savers killed at any moment leave either the old or a new whole file.
TEST(Creds, KilledSaversLeaveAWholeFile) {
  twtest::TempHome home;
  creds::save(numbered(0, 0));
  for (int round = 0; round < 30; ++round) {
    std::vector<pid_t> children;
    // Numbering starts at 1, so no child writes the same tag as the initial 0-0 record.
    for (int t = 1; t <= 4; ++t) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child has no way out of this loop but the signal, so it does not return into the
        // test runner and run later tests a second time.
        for (int i = 0;; ++i) creds::save(numbered(t, i));
      }
      children.push_back(pid);
    }
    // Waits of 2 to 8 ms vary by round, so the kills land at different points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 7));
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    // Waiting reaps the children and makes sure none is still writing when the file is read.
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    auto c = creds::load();
    ASSERT_TRUE(c) << "round " << round;
    ASSERT_TRUE(is_whole(*c)) << "round " << round << ": " << c->url;
    EXPECT_EQ(mode_of(home.data_dir() / "sc.json"), 0600u);
  }
}

// A save killed half-way leaves its temporary file, keys and all; the next
// start removes it. A file that a save running now may own stays, as do
// other names and links.
TEST(Creds, LeftoverTemporariesAreRemovedAtStart) {
  twtest::TempHome home;
  creds::save(numbered(0, 0));
  const auto dir = home.data_dir();
  // Age tells an abandoned temporary from one in use: the names dated five minutes back go, and
  // the one just written stays.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const char* name : {"sc.json.new.aaaa", "sc.json.new.bbbb", "sc.json.new."}) {
    // The stream is a temporary object that closes at the end of this statement, so its write
    // cannot renew the time set next.
    std::ofstream(dir / name) << "{\"secret_key\": \"FAKESECRET\"}";
    std::filesystem::last_write_time(dir / name, old);
  }
  std::ofstream(dir / "sc.json.new.fresh") << "{}";  // a save under way
  std::ofstream(dir / "sc.json.bak") << "{}";
  std::filesystem::last_write_time(dir / "sc.json.bak", old);
  // The link's target is backdated and its name matches the prefix, so it stays only if links are
  // passed over.
  std::filesystem::create_symlink(dir / "sc.json.bak", dir / "sc.json.new.link");

  EXPECT_EQ(creds::remove_leftover_saves(), 3);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"sc.json", "sc.json.bak", "sc.json.new.fresh", "sc.json.new.link"}));
  EXPECT_TRUE(creds::load());
}

TEST(Creds, FailedSavesKeepTheOldFileAndLeakNothing) {
  twtest::TempHome home;
  ScCreds old{"https://old.invalid", "AKEY-old", "SKEY-fake-old", true, ""};
  creds::save(old);
  const std::string before = twtest::read_file(home.data_dir() / "sc.json");
  // Taken after a successful save, as the baseline for both failure cases below.
  const std::size_t fds = open_descriptors();

  {
    // Writing fails: the file size limit is below the record's size.
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ kills the process when a write passes the limit; ignored, the write fails
    // with an error that save can report.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Copying the saved limits leaves the hard limit alone, so the soft one can be raised again
    // afterwards.
    struct rlimit small = saved;
    // The note alone has 500 characters, so the record cannot fit in 64 bytes.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(creds::save(ScCreds{"https://new.invalid", "AKEY-new", "SKEY-fake-new", true, std::string(500, 'n')}),
                 fs::filesystem_error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
  }
  // The old content must be intact byte for byte, with no temporary or descriptor left by the
  // failed attempt.
  EXPECT_EQ(twtest::read_file(home.data_dir() / "sc.json"), before);
  EXPECT_TRUE(temporaries(home.data_dir()).empty());
  EXPECT_EQ(open_descriptors(), fds);

  {
    // Renaming fails: a directory holding a file stands where sc.json would go.
    fs::rename(home.data_dir() / "sc.json", home.path() / "kept.json");
    // A regular file cannot be renamed over a directory, so this save gets as far as its last step
    // and must then remove its temporary.
    fs::create_directories(home.data_dir() / "sc.json" / "x");
    EXPECT_THROW(creds::save(old), fs::filesystem_error);
    // The save must not clear away whatever stands in its place.
    EXPECT_TRUE(fs::is_directory(home.data_dir() / "sc.json" / "x"));
  }
  EXPECT_TRUE(temporaries(home.data_dir()).empty());
  EXPECT_EQ(open_descriptors(), fds);
}

// Links planted where the program writes never receive the settings.
TEST(Creds, PlantedLinksAreNotFollowed) {
  twtest::TempHome home;
  fs::create_directories(home.data_dir());
  const fs::path victim = home.path() / "victim.txt";
  twtest::write_file(victim, "victim\n");
  fs::create_symlink(victim, home.data_dir() / "sc.json.new");        // the old fixed temporary name
  fs::create_symlink(victim, home.data_dir() / "sc.json");            // the settings file itself
  creds::save(ScCreds{"https://sc.invalid", "AKEY-x", "SKEY-fake-planted", true, ""});
  // Writing through either link would have changed this file.
  EXPECT_EQ(twtest::read_file(victim), "victim\n");
  // symlink_status looks at the entry itself; a plain status would follow a surviving link and
  // report the victim as a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home.data_dir() / "sc.json")));  // the link was replaced
  EXPECT_EQ(mode_of(home.data_dir() / "sc.json"), 0600u);
  auto c = creds::load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->secret_key, "SKEY-fake-planted");
}

// A directory made by hand or by an older version keeps its mode until it
// holds settings; from then on only the owner may enter it.
TEST(Creds, DataDirectoryBecomesOwnerOnlyOnceItHoldsSettings) {
  {
    twtest::TempHome home;
    fs::create_directories(home.data_dir());
    ::chmod(home.data_dir().c_str(), 0777);
    EXPECT_FALSE(creds::load());
    EXPECT_EQ(mode_of(home.data_dir()), 0777u);  // nothing stored: left as it was
    // This save is what tightens the directory from 0777 to 0700.
    creds::save(ScCreds{"u", "a", "s"});
    EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  }
  {
    twtest::TempHome home;
    // The file is put there without creds::save, so the change from 0755 to 0700 must come from
    // load.
    twtest::write_file(home.data_dir() / "sc.json", R"({"url": "u"})");
    ::chmod(home.data_dir().c_str(), 0755);
    ASSERT_TRUE(creds::load());
    EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  }
}
