// The shared text helpers: UTF-8, white space, lines, IPv4 and whole numbers.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/text.h"

using namespace tallywick::text;

namespace {

// CR LF counts as one end and a lone CR as an end too, so the four pieces joined give the input
// again.
TEST(Text, LinesWithEndsKeepTheirEnds) {
  auto lines = lines_with_ends("a\nb\r\nc\rd");
  // ASSERT leaves the test on a wrong count, before the indexing below could run past the vector.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a\n");
  EXPECT_EQ(lines[1], "b\r\n");
  EXPECT_EQ(lines[2], "c\r");
  EXPECT_EQ(lines[3], "d");
  EXPECT_TRUE(lines_with_ends("").empty());
  EXPECT_EQ(lines_with_ends("\n\n").size(), 2u);
}

TEST(Text, Utf8Validation) {
  // The last entry is U+10FFFF, the highest code point there is.
  for (const char* ok : {"", "plain", "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  // In order: a byte that never occurs, a lone continuation byte, a cut sequence, two overlong
  // forms of the slash, the surrogate U+D800, U+110000 just past the range, and a lead byte
  // followed by a non-continuation.
  for (const char* bad : {"\xFF", "\x80", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\xE2\x28\xA1"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(Text, TrimTakesUnicodeWhiteSpaceOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"  a b  ", "a b"},       {"\t\r\n x\n", "x"},     {"\xC2\xA0x\xE3\x80\x80", "x"},  // NBSP, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                                         // zero width space is no space
      {"\xFF x \xFF", "\xFF x \xFF"},                                               // invalid bytes stay
      {"", ""},                 {" \x1F ", ""},
  };
  // The byte 1F is trimmed as white space here, although lines() does not break at it.
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(Text, TrimsUnicodeWhiteSpaceAndSplitsEveryLineBreak) {
  // The literal is split after A0 because a hex escape takes every hex digit that follows, and the
  // letter a would be read as part of it.
  EXPECT_EQ(trim(" \t\xC2\xA0" "a b\xE3\x80\x80\n"), "a b");  // NBSP, ideographic space
  EXPECT_EQ(trim("   "), "");
  using V = std::vector<std::string>;
  EXPECT_EQ(lines("a\nb\r\nc\rd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(lines("a\vb\fc\x1c" "d\x1d" "e\x1e" "f"), (V{"a", "b", "c", "d", "e", "f"}));
  // These are U+0085, U+2028 and U+2029 in UTF-8, each removed whole as one break.
  EXPECT_EQ(lines("a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d"), (V{"a", "b", "c", "d"}));
  // An empty line in the middle is kept, but the final newline ends b and opens no further line.
  EXPECT_EQ(lines("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(lines("\x1f"), (V{"\x1f"}));  // unit separator is not a break
}

TEST(Text, LinesSplitAtEveryUnicodeBreak) {
  EXPECT_EQ(lines("a\nb\r\nc\rd\xE2\x80\xA8" "e\xC2\x85" "f"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(lines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(lines("").empty());
}

TEST(Text, Ipv4IsAStrictDottedQuad) {
  // The first number lands in the highest byte: 10, 1, 2, 3 gives 0A 01 02 03.
  EXPECT_EQ(parse_ipv4("10.1.2.3"), std::optional<std::uint32_t>(0x0A010203u));
  EXPECT_EQ(parse_ipv4("0.0.0.0"), std::optional<std::uint32_t>(0u));
  EXPECT_EQ(parse_ipv4("255.255.255.255"), std::optional<std::uint32_t>(0xFFFFFFFFu));
  // Leading zeros, numbers over 255 and surrounding spaces are refused; unlike whole_number, this
  // parser does not trim.
  for (const char* bad : {"", "10.1.2", "10.1.2.3.4", "10.01.2.3", "256.1.1.1", "10.1.2.3 ", " 10.1.2.3", "1.2.3.-4",
                          "fe80::1", "host", "1..2.3", "1000.1.1.1"})
    EXPECT_FALSE(parse_ipv4(bad).has_value()) << bad;
}

TEST(Text, WholeNumbers) {
  // Outer white space, NBSP included, and a plus sign are accepted. Both ends of long long are
  // read exactly, and one past the maximum gives no value instead of a clamped one.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"42", 42},
      {" +42 ", 42},
      {"\xC2\xA0-7\t", -7},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(whole_number(in), out) << in;
}

TEST(Text, CutsAtCodePointsAndReplacesInvalidBytes) {
  // The limit counts code points, not bytes: two of them here are three bytes, since the accented
  // letter takes two.
  EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(utf8_prefix("\xF0\x9F\x98\x80" "ab", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_shortened("abc", 3), "abc");
  // The ellipsis comes on top of the limit and is added only when something was cut; the next case
  // is eight bytes but just two code points, so it stays whole.
  EXPECT_EQ(utf8_shortened("h\xC3\xA9llo", 2), "h\xC3\xA9\u2026");
  EXPECT_EQ(utf8_shortened("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2), "\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_clean("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_clean("\xC3"), "\xEF\xBF\xBD");          // truncated sequence
  // Each of the three bytes gets its own U+FFFD, whereas one marker for the whole sequence would
  // be a different result.
  EXPECT_EQ(utf8_clean("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_clean("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

}  // namespace
