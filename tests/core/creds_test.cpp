/*
 * Checks how the connection settings are stored as sc.json in the data directory, read back and
 * removed. Saving goes through the name sc.json.new and must leave an owner-only file, while
 * loading accepts loosely typed JSON and turns it into text and a flag. The tests work in a
 * TempHome and compare the file's exact bytes and mode as well as the loaded values.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/test_env.h"
#include "tallywick/paths.h"
#include "tallywick/sc/creds.h"

namespace fs = std::filesystem;
using namespace tallywick;

TEST(Creds, DerivedValues) {
  // Both trailing slashes go, while a path such as /x further down is kept.
  ScCreds c{"https://sc.example//", "a", "s", true, ""};
  EXPECT_EQ(c.base_url(), "https://sc.example");
  EXPECT_TRUE(c.is_configured());
  c.secret_key.clear();
  EXPECT_FALSE(c.is_configured());
  EXPECT_EQ(ScCreds{"https://sc.example/x/"}.base_url(), "https://sc.example/x");
}

TEST(Creds, SaveWritesExactLayoutOwnerOnlyAndLoadsBack) {
  twtest::TempHome home;
  ScCreds c{"https://sc.example", "ak", "sk", false, "caf\u00e9 \"note\""};
  creds::save(c);
  fs::path file = home.data_dir() / "sc.json";
  EXPECT_EQ(twtest::read_file(file),
            "{\n  \"url\": \"https://sc.example\",\n  \"access_key\": \"ak\",\n  \"secret_key\": \"sk\",\n"
            "  \"verify_tls\": false,\n  \"note\": \"caf\\u00e9 \\\"note\\\"\"\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary name must be gone after a save that succeeded.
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
  // A file that already exists keeps its mode when it is opened for writing, so a save that merely
  // rewrote this leftover would carry 0644 over to sc.json.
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
  // Text that is not a JSON object gives no settings. In an object, the url and the secret key
  // lose their outer spaces but the note keeps them, and other types become text, such as 12 to
  // "12" and null to "None". A missing verify_tls means true, but a stored null, 0, "" or [] means
  // false; the string "false" is not empty, so it counts as true.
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
    twtest::TempHome home;
    twtest::write_file(home.data_dir() / "sc.json", c.text);
    auto got = creds::load();
    // This has to stop the test on a mismatch, since the checks below read through got.
    ASSERT_EQ(got.has_value(), c.present) << c.text;
    // Rows without settings end here, so their unset expected fields are not compared.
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
  // clear() takes away sc.json alone; a leftover temporary file stays where it is.
  creds::clear();
  EXPECT_FALSE(fs::exists(home.data_dir() / "sc.json"));
  EXPECT_TRUE(fs::exists(home.data_dir() / "sc.json.new"));
}
