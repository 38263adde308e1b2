/*
 * Checks where the program keeps its data: under the home directory, or beside the executable in
 * portable mode, which an environment variable or a marker in .sembrel switches on. Asking for a
 * path also creates the data directory, so the tests look at what is on disk afterwards. The
 * remaining tests put files and broken links in the way and check which are ignored and which are
 * reported.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "tallywick/paths.h"

namespace fs = std::filesystem;
using namespace tallywick;

namespace {
// Portable data goes beside the running binary, here the test program itself, so its real path is
// taken from /proc.
fs::path exe_dir() { return fs::canonical("/proc/self/exe").parent_path(); }
}  // namespace

TEST(Paths, PortableSwitches) {
  // A nullptr leaves that variable unset. env_override is true only where a variable switched
  // portable mode on, so a marker alone gives portable without it.
  struct Case {
    const char* sembrel;
    const char* tallywick;
    bool marker;
    bool portable, env_override;
  };
  // The words are matched without regard to case, as YES shows, but not trimmed. A value that does
  // not switch the mode on leaves the decision to the marker.
  const std::vector<Case> cases = {
      {nullptr, nullptr, false, false, false},
      {"YES", nullptr, false, true, true},
      {nullptr, "on", false, true, true},
      {"true", nullptr, false, true, true},
      {"1", nullptr, false, true, true},
      {" 1", nullptr, false, false, false},  // not trimmed
      {"0", nullptr, true, true, false},     // "0" does not switch the marker off
      {"false", "no", false, false, false},
      {nullptr, nullptr, true, true, false},
  };
  for (const auto& c : cases) {
    twtest::TempHome home;
    if (c.sembrel) setenv("SEMBREL_PORTABLE", c.sembrel, 1);
    if (c.tallywick) setenv("TALLYWICK_PORTABLE", c.tallywick, 1);
    if (c.marker) fs::create_directories(home.path() / ".sembrel" / ".portable-mode");  // a directory counts
    auto s = paths::location_summary();
    EXPECT_EQ(s.portable, c.portable) << (c.sembrel ? c.sembrel : "-") << "/" << (c.tallywick ? c.tallywick : "-");
    EXPECT_EQ(s.env_override, c.env_override);
    EXPECT_EQ(s.marker_set, c.marker);
    EXPECT_EQ(s.marker_path, (home.path() / ".sembrel" / ".portable-mode").string());
    if (c.portable) {
      EXPECT_EQ(s.data_dir, (exe_dir() / "sembrel-data" / "tallywick").string());
    } else {
      EXPECT_EQ(s.data_dir, home.data_dir().string());
    }
  }
  // This directory lies beside the test binary, outside the temporary home, so it is removed by
  // hand; removing a path that is not there is no error.
  fs::remove_all(exe_dir() / "sembrel-data");
}

TEST(Paths, DanglingMarkerSymlinkDoesNotCount) {
  twtest::TempHome home;
  fs::create_directories(home.path() / ".sembrel");
  // The link itself exists but its target does not, so the marker check has to follow the link.
  fs::create_symlink(home.path() / "nowhere", home.path() / ".sembrel" / ".portable-mode");
  EXPECT_FALSE(paths::_is_portable());
}

TEST(Paths, DataDirectoryCreatedOnDemandOwnerOnly) {
  twtest::TempHome home;
  // Shows that the directory is not there beforehand, so the path calls below are what creates it.
  EXPECT_FALSE(fs::exists(home.data_dir()));
  EXPECT_EQ(paths::sc_creds_path(), home.data_dir() / "sc.json");
  EXPECT_EQ(paths::audit_log_path(), home.data_dir() / "audit.jsonl");
  ASSERT_TRUE(fs::is_directory(home.data_dir()));
  struct stat st{};
  ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Asking for the two file paths creates the directory but neither file.
  EXPECT_TRUE(fs::is_empty(home.data_dir()));
}

TEST(Paths, FileInTheWayFails) {
  twtest::TempHome home;
  twtest::write_file(home.data_dir(), "not a directory");
  // The same blocked directory must raise DataDirError in the last test, so that type has to
  // remain a kind of filesystem_error.
  EXPECT_THROW(paths::base_dir(), fs::filesystem_error);
  EXPECT_THROW(paths::location_summary(), fs::filesystem_error);
}

TEST(Paths, MarkerLinkLoopCountsAsAbsent) {
  twtest::TempHome home;
  fs::path marker = home.path() / ".sembrel" / ".portable-mode";
  fs::create_directories(marker.parent_path());
  // Following this link fails with an error instead of finding nothing, and that error must count
  // as no marker, not escape as an exception.
  fs::create_symlink(marker, marker);  // points at itself
  EXPECT_FALSE(paths::_is_portable());
  auto s = paths::location_summary();
  EXPECT_FALSE(s.marker_set);
  EXPECT_EQ(s.data_dir, home.data_dir().string());
}

// Each broken data directory names the path and what is wrong with it.
TEST(Paths, UnusableDataDirectoryIsExplained) {
  struct Case {
    const char* what;
    std::function<void(const twtest::TempHome&)> make;
    // The path the message must blame, which is the parent .sembrel when the parent is the
    // obstacle, and not the data directory below it.
    std::string path_named;  // relative to HOME
    std::string says;
  };
  const std::vector<Case> cases = {
      {"file in the way", [](const twtest::TempHome& h) { twtest::write_file(h.data_dir(), "x"); },
       ".sembrel/tallywick", "exists but is not a directory"},
      {"dangling link",
       [](const twtest::TempHome& h) {
         // The link can only be made once its parent directory exists.
         fs::create_directories(h.data_dir().parent_path());
         fs::create_symlink(h.path() / "gone", h.data_dir());
       },
       ".sembrel/tallywick", "is a symbolic link to " },
      {"link to a file",
       [](const twtest::TempHome& h) {
         twtest::write_file(h.path() / "plain", "x");
         fs::create_directories(h.data_dir().parent_path());
         fs::create_symlink(h.path() / "plain", h.data_dir());
       },
       ".sembrel/tallywick", "which is not a directory"},
      {"parent is a file", [](const twtest::TempHome& h) { twtest::write_file(h.path() / ".sembrel", "x"); },
       ".sembrel", "exists but is not a directory"},
  };
  for (const auto& c : cases) {
    twtest::TempHome home;
    c.make(home);
    try {
      paths::base_dir();
      // Reached only if base_dir() returned normally; an exception of another type passes the
      // handler below and fails the test as well.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const paths::DataDirError& e) {
      std::string text = e.explanation();
      // The added space makes the path end there: a message naming .sembrel/tallywick does not
      // satisfy the row that expects .sembrel.
      EXPECT_NE(text.find((home.path() / c.path_named).string() + " "), std::string::npos) << c.what << ": " << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << c.what << ": " << text;
    }
  }
}
