// The one scrubber of the connection keys: every spelling of a key is found,
// nothing else is touched, and JSON loses keys in names as well as values.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/secret_scrub.h"

using tallywick::kRedacted;
using tallywick::scrub_keys;

namespace {

// The tests cut this key at offsets 3, 6 and 10, and one case spells it by hand as
// FAke0Secret1Abcd. A new value needs at least ten characters, or substr throws, and that case
// must change with it.
const std::string kSecret = "Fake0Secret1Abcd";  // a made-up key
const std::string kAccess = "Fake0Access2Wxyz";

// Each character of `s` as \uXXXX, as a JSON writer may escape it.
std::string json_escaped(const std::string& s, bool upper_hex = false) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, upper_hex ? "\\u%04X" : "\\u%04x", c);
    out += buf;
  }
  return out;
}

std::string percent_encoded(const std::string& s) {
  std::string out;
  // Exactly one escape and its NUL: F becomes %46. Letters and digits are encoded too, though a
  // URL would not need it.
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

// `s` with `mark` between every two characters.
std::string interleaved(const std::string& s, const std::string& mark) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skipping index 0 keeps the marks strictly inside: abc with - gives a-b-c. A mark at either
    // edge would lie outside the key and upset the exact comparison in the test.
    if (i) out += mark;
    out += s[i];
  }
  return out;
}

}  // namespace

TEST(SecretScrub, EverySpellingOfAKeyIsRemoved) {
  std::string upper = kSecret, lower = kSecret;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The pieces are Fake0S plain, ecre escaped and t1Abcd plain, so one match has to pass from
  // plain to escaped and back.
  std::string half_escaped = kSecret.substr(0, 6) + json_escaped(kSecret.substr(6, 4)) + kSecret.substr(10);
  // Fak is percent-encoded, e0S is escaped with upper-case hex, and soft hyphens stand between the
  // characters of ecret1Abcd.
  std::string mixed = percent_encoded(kSecret.substr(0, 3)) + json_escaped(kSecret.substr(3, 3), true) +
                      interleaved(kSecret.substr(6), "\u00AD");
  struct Case {
    const char* what;
    std::string spelled;
  };
  const std::vector<Case> cases = {
      {"plain", kSecret},
      {"JSON escapes", json_escaped(kSecret)},
      {"JSON escapes, upper-case hex", json_escaped(kSecret, true)},
      {"some characters escaped", half_escaped},
      {"percent-encoded", percent_encoded(kSecret)},
      {"upper case", upper},
      {"lower case", lower},
      {"zero-width spaces inside", interleaved(kSecret, "\u200B")},
      {"soft hyphens inside", interleaved(kSecret, "\u00AD")},
      {"word joiner and BOM inside", interleaved(kSecret, "\u2060\uFEFF")},
      {"escaped soft hyphens inside", interleaved(kSecret, "\\u00ad")},
      {"percent-encoded zero-width spaces inside", interleaved(kSecret, "%E2%80%8B")},
      {"every spelling at once", mixed},
      {"only the second character escaped",
       kSecret.substr(0, 1) + json_escaped(kSecret.substr(1, 1)) + kSecret.substr(2)},
      {"only the second character percent-encoded",
       kSecret.substr(0, 1) + percent_encoded(kSecret.substr(1, 1)) + kSecret.substr(2)},
      {"first letter upper, second lower", "FAke0Secret1Abcd"},
  };
  for (const auto& c : cases) {
    // The empty surrounding puts the key at the very start of the text; the other puts it after
    // ordinary text that must survive.
    for (const std::string& around : {std::string("HTTP 502 from x: <"), std::string("")}) {
      std::string text = around + c.spelled + ">" + around;
      std::string out = scrub_keys(text, {kAccess, kSecret});
      // Comparing the whole output shows that a spelling becomes one marker, with no escape or
      // invisible character left behind, and that the text around it is unchanged.
      EXPECT_EQ(out, around + kRedacted + ">" + around) << c.what;
    }
  }
  // Both keys, and the header that holds them, in one text.
  std::string header = "accesskey=" + kAccess + "; secretkey=" + kSecret;
  // The header contains both keys, yet one marker is expected for it. Replacing the shorter keys
  // first would leave the accesskey= and secretkey= names with two markers.
  EXPECT_EQ(scrub_keys("X-ApiKey: " + header + " / " + json_escaped(kAccess),
                       {header, kAccess, kSecret}),
            std::string("X-ApiKey: ") + kRedacted + " / " + kRedacted);
}

TEST(SecretScrub, TextWithoutTheKeyIsLeftAsItIs) {
  const std::vector<std::string> texts = {
      "",
      "plain text, nothing secret",
      kSecret.substr(0, kSecret.size() - 1) + "!",                // all but the last character
      "\\u00", "%", "%4", "%ZZ", "\\", "\\u12G4", "\xC3", "\xE2\x80",  // spellings cut short
      "caf\u00e9 \u202Eexe.txt \u200B",                             // odd but harmless text
      json_escaped("not the key at all"),
  };
  // Broken escapes and invalid UTF-8 must come back byte for byte, so text that is not redacted
  // cannot be normalised on the way through.
  for (const auto& t : texts) EXPECT_EQ(scrub_keys(t, {kAccess, kSecret}), t) << t;
  EXPECT_EQ(scrub_keys(kSecret, {}), kSecret);
  EXPECT_EQ(scrub_keys(kSecret, {""}), kSecret);
}

// In FFake0Secret1Abcd the match begun at the first F fails at the second, which is itself the
// true start. A search that skipped the characters it had already compared would miss the key.
TEST(SecretScrub, KeysAreFoundWhereverTheyStartAndWhateverFollows) {
  // A near start just before the key.
  EXPECT_EQ(scrub_keys(kSecret.substr(0, 1) + kSecret, {kSecret}), kSecret.substr(0, 1) + kRedacted);
  // One-character keys.
  EXPECT_EQ(scrub_keys("a-b-", {"-"}), std::string("a") + kRedacted + "b" + kRedacted);
  EXPECT_EQ(scrub_keys("xQy", {"q"}), std::string("x") + kRedacted + "y");
}

TEST(SecretScrub, JsonLosesKeysInMemberNamesAndValues) {
  nlohmann::json v = {{"name", "licence"},
                      {kSecret, "a member named by the key"},
                      {"nested", {{"list", {"x", json_escaped(kSecret), 3}}, {"deeper", {{"k", kAccess}}}}}};
  // The value is changed in place. The list entry holds literal backslash escapes as its text, so
  // scrubbing has to see through them inside a string value as well.
  tallywick::scrub_keys_json(v, {kAccess, kSecret});
  std::string dumped = v.dump();
  // This search finds only the plain spelling; the escaped one in the list is covered by the
  // comparison of the list below.
  EXPECT_EQ(dumped.find(kSecret), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find(kAccess), std::string::npos) << dumped;
  // The member is renamed and keeps its value. If the new name were missing, operator[] would
  // insert a null here and the comparison would fail.
  EXPECT_EQ(v[kRedacted], "a member named by the key");
  EXPECT_EQ(v["nested"]["list"], nlohmann::json({"x", kRedacted, 3}));
  EXPECT_EQ(v["nested"]["deeper"]["k"], kRedacted);
  EXPECT_EQ(v["name"], "licence");
}

TEST(SecretScrub, HeldKeysAreThoseOfTheSettingsAndOfLiveClients) {
  // The held keys are state shared by the whole process, so this test has to empty them again
  // before it ends.
  tallywick::hold_stored_keys({kAccess, kSecret, "short"});
  EXPECT_EQ(tallywick::scrub_held("a " + kSecret + " b short"), std::string("a ") + kRedacted + " b short")
      << "a key too short to be a real one is not held";
  const std::string other = "Fake0Other3Secret";
  {
    // The inner scope ends the life of this object, and its keys stop being scrubbed at that
    // point.
    tallywick::HeldKeys client({kAccess, other});
    EXPECT_EQ(tallywick::scrub_held(other), kRedacted);
  }
  EXPECT_EQ(tallywick::scrub_held(other), other) << "a client's keys go with it";
  // A new call replaces the stored set instead of adding to it, so an empty list drops kSecret.
  tallywick::hold_stored_keys({});
  EXPECT_EQ(tallywick::scrub_held(kSecret), kSecret);
}
