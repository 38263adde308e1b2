// The conversion vocabulary applied to every reply value.
#include <gtest/gtest.h>

#include "tallywick/sc/client.h"
#include "tallywick/sc/convert.h"

namespace {

using tallywick::sc::_to_int;
using tallywick::sc::ordered_json;
using tallywick::sc::ScReplyError;
namespace conv = tallywick::sc::conv;

// Malformed text makes parse throw, so a mistyped table entry fails its test instead of passing as
// null.
ordered_json J(const char* text) { return ordered_json::parse(text); }

TEST(ToInt, AbsentGivesZero) { EXPECT_EQ(_to_int(nullptr), 0); }

// Text must be a whole decimal integer once outer blanks are trimmed, so "4.5" as text gives 0,
// while the JSON number 4.9 is cut toward zero to 4. Values beyond the long long range give 0
// rather than the nearest limit.
TEST(ToInt, ConvertsEveryKindOfValue) {
  struct Case {
    const char* json;
    long long want;
  };
  const Case cases[] = {
      {"null", 0},          {"\"\"", 0},         {"\"42\"", 42},        {"\"  42 \"", 42},
      {"\"\\t42\\n\"", 42}, {"\"-3\"", -3},      {"\"+7\"", 7},         {"\"4.5\"", 0},
      {"\"0x10\"", 0},      {"\"abc\"", 0},      {"\"   \"", 0},        {"\"+\"", 0},
      {"\"- 3\"", 0},       {"\"1 2\"", 0},      {"\"007\"", 7},        {"4.9", 4},
      {"-4.9", -4},         {"1e2", 100},        {"true", 1},           {"false", 0},
      {"12", 12},           {"-12", -12},        {"[]", 0},             {"[5]", 0},
      {"{}", 0},            {"{\"a\":1}", 0},    {"\"\\u00a042\"", 42},  // no-break space trims
      {"\"99999999999999999999\"", 0},           {"18446744073709551615", 0},
      {"1e300", 0},         {"\"-9223372036854775808\"", -9223372036854775807LL - 1},
      {"\"\\uff14\\uff12\"", 0},  // full-width digits are not decimal digits here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_to_int(J(c.json)), c.want) << c.json;
  }
}

TEST(StrictInt, AcceptsWhatToIntConverts) {
  struct Case {
    const char* json;
    long long want;
  };
  // Zero is a valid result here, as "0", 0 and false show, so a caller cannot take 0 as a sign of
  // failure; strict_int throws for that.
  const Case cases[] = {{"12", 12},   {"\"12\"", 12}, {"\" 3 \"", 3}, {"\"0\"", 0}, {"0", 0},
                        {"true", 1},  {"false", 0},   {"7.8", 7},     {"\"-2\"", -2}};
  for (const auto& c : cases) {
    ordered_json v = J(c.json);
    EXPECT_EQ(conv::strict_int(&v, "id"), c.want) << c.json;
  }
}

TEST(StrictInt, RejectsWhatToIntCannotConvert) {
  // _to_int turns each of these into 0 without complaint; strict_int must refuse them, the empty
  // and blank texts included.
  for (const char* text : {"null", "\"\"", "\"x\"", "\"4.5\"", "[]", "[1]", "{}", "\"  \""}) {
    ordered_json v = J(text);
    EXPECT_THROW(conv::strict_int(&v, "id"), ScReplyError) << text;
    // Never the error type that pages catch.
    try {
      // The call is repeated because EXPECT_THROW would also pass if ScReplyError derived from
      // ScError; this catch order shows that it does not.
      conv::strict_int(&v, "id");
    } catch (const tallywick::sc::ScError&) {
      ADD_FAILURE() << "ScError for " << text;
    } catch (...) {
    }
  }
  EXPECT_THROW(conv::strict_int(nullptr, "id"), ScReplyError);
}

TEST(Empty, FollowsTheFalsyValues) {
  EXPECT_TRUE(conv::is_empty(nullptr));
  for (const char* text : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    ordered_json v = J(text);
    EXPECT_TRUE(conv::is_empty(&v)) << text;
  }
  // Text counts as empty only when it has no characters, so "0", "False" and a single blank are
  // not empty, and neither is a container whose one element is 0 or null.
  for (const char* text : {"\"0\"", "true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\":null}", "\"False\""}) {
    ordered_json v = J(text);
    EXPECT_FALSE(conv::is_empty(&v)) << text;
  }
}

TEST(Either, TakesTheSecondUnconvertedWhenTheFirstIsEmpty) {
  ordered_json rec = J(R"({"a":"x","zero":0,"empty":"","b":5,"nul":null})");
  auto m = [&](const char* k) { return conv::member(rec, k); };
  EXPECT_EQ(conv::either(m("a"), m("b")), "x");
  EXPECT_EQ(conv::either(m("zero"), m("b")), 5);
  // The second value is returned even when it is empty itself, and an absent second one comes back
  // as JSON null.
  EXPECT_EQ(conv::either(m("missing"), m("empty")), "");
  EXPECT_TRUE(conv::either(m("empty"), m("missing")).is_null());
  EXPECT_TRUE(conv::either(m("zero"), m("nul")).is_null());
  EXPECT_EQ(conv::either(m("zero"), m("zero")), 0);
}

TEST(AsText, TwoVariantsDifferOnlyForEmptyValues) {
  struct Case {
    const char* json;  // nullptr = absent
    const char* absent_empty;
    const char* empty_empty;
  };
  // The columns part only for null, 0, false and []: 0 reads "0" in the first and "" in the
  // second.
  const Case cases[] = {
      {nullptr, "", ""},       {"null", "None", ""},      {"\"\"", "", ""},
      {"0", "0", ""},          {"false", "False", ""},    {"true", "True", "True"},
      {"\"0\"", "0", "0"},     {"443", "443", "443"},     {"-5", "-5", "-5"},
      {"\"abc\"", "abc", "abc"}, {"[]", "[]", ""},        {"\"caf\\u00e9\"", "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // The optional keeps the parsed value alive while p points into it; a null p means absent,
    // which differs from JSON null.
    std::optional<ordered_json> v;
    if (c.json) v = J(c.json);
    const ordered_json* p = v ? &*v : nullptr;
    EXPECT_EQ(conv::text_absent_empty(p), c.absent_empty) << (c.json ? c.json : "absent");
    EXPECT_EQ(conv::text_empty_empty(p), c.empty_empty) << (c.json ? c.json : "absent");
  }
}

}  // namespace
