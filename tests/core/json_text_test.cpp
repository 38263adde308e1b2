/*
 * Pins the exact text of the JSON writers, of single JSON values turned into plain text, of
 * percent-encoding and of UTC times. The expected strings are compared byte for byte, so a change
 * of separator, key order or escape shows up here.
 */
#include <gtest/gtest.h>

#include "tallywick/json_text.h"

using namespace tallywick;

TEST(JsonText, SortedLineHasExactSeparatorsAndEscapes) {
  json rec = {{"ts", "2026-01-31T09:30:00+00:00"}, {"result", "ok"}, {"action", "settings_clear"}};
  EXPECT_EQ(sorted_line(rec),
            R"({"action": "settings_clear", "result": "ok", "ts": "2026-01-31T09:30:00+00:00"})");

  json dash = {{"error", "401 Unauthorized \u2014 x"}, {"n", 3}, {"none", nullptr}, {"flag", true}};
  EXPECT_EQ(sorted_line(dash), R"({"error": "401 Unauthorized \u2014 x", "flag": true, "n": 3, "none": null})");

  // 0x1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give d83d and its lower ten, 0x200,
  // give de00.
  json astral = {{"s", "\xF0\x9F\x98\x80"}};  // U+1F600 as a surrogate pair
  EXPECT_EQ(sorted_line(astral), R"({"s": "\ud83d\ude00"})");

  // Keys are sorted at the inner level too, but array elements keep their order.
  json nested = {{"b", json::array({1, "x"})}, {"a", {{"z", 1}, {"y", 2}}}};
  EXPECT_EQ(sorted_line(nested), R"({"a": {"y": 2, "z": 1}, "b": [1, "x"]})");
}

TEST(JsonText, SortedPrettyForm) {
  EXPECT_EQ(sorted_pretty(json::object()), "{}");
  // Empty containers stay on one line, and no newline follows the last brace.
  json v = {{"b", json::array()}, {"a", {{"k", "\u00e9"}}}};
  EXPECT_EQ(sorted_pretty(v), "{\n  \"a\": {\n    \"k\": \"\\u00e9\"\n  },\n  \"b\": []\n}");
}

TEST(JsonText, AsTextVocabulary) {
  EXPECT_EQ(json_as_text(json("abc")), "abc");
  EXPECT_EQ(json_as_text(json(-12)), "-12");
  EXPECT_EQ(json_as_text(json(true)), "True");
  EXPECT_EQ(json_as_text(json(false)), "False");
  EXPECT_EQ(json_as_text(json(nullptr)), "None");
}

TEST(JsonText, PercentEncoding) {
  EXPECT_EQ(percent_encode("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(percent_encode("fe80::1"), "fe80%3A%3A1");
  // A space becomes %20, not a plus sign, and ~, _ and - pass unchanged.
  EXPECT_EQ(percent_encode("a&b#c d~_-"), "a%26b%23c%20d~_-");
  // Encoding works on UTF-8 bytes, so one accented letter gives two escapes.
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
}

TEST(JsonText, UtcForms) {
  EXPECT_EQ(utc_iso(1769851800), "2026-01-31T09:30:00+00:00");
}
