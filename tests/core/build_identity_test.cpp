/*
 * Checks how a build record of key=value lines becomes the product, version, commit and build time
 * that the program reports. One test looks at the record built into the running binary, the other
 * feeds identity_from_record with whole, absent and partial records.
 */
#include <gtest/gtest.h>

#include <regex>

#include "tallywick/build_identity.h"

using tallywick::identity_from_record;

TEST(BuildIdentity, ThisBuildCarriesItsRecord) {
  const auto& id = tallywick::build_identity();
  EXPECT_EQ(id.product, "Quorvant Tallywick");
  EXPECT_EQ(id.version, "0.1.8");
  // The fallback commit "local" does not match this pattern, so a binary built without a record
  // fails here.
  EXPECT_TRUE(std::regex_match(id.commit, std::regex("[0-9a-f]{7}"))) << id.commit;
  EXPECT_TRUE(std::regex_match(id.built_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << id.built_at;
}

TEST(BuildIdentity, RecordValuesAndFallbacksNeverMix) {
  struct Case {
    // nullopt is no record at all and "" an empty one; both must end in the fallbacks.
    std::optional<std::string> record;
    std::string version, commit, built_at;
  };
  const std::vector<Case> cases = {
      {"version=0.1.8\ncommit=abc1234\nbuilt_at=2026-01-31T09:30:00Z\n", "0.1.8", "abc1234", "2026-01-31T09:30:00Z"},
      {std::nullopt, "0.1.0-dev", "local", "unbuilt"},
      {"", "0.1.0-dev", "local", "unbuilt"},
      // one value missing: all three fall back
      {"version=0.1.8\nbuilt_at=2026-01-31T09:30:00Z\n", "0.1.0-dev", "local", "unbuilt"},
      {"version=0.1.8\ncommit=abc1234\n", "0.1.0-dev", "local", "unbuilt"},
      {"version=\ncommit=abc1234\nbuilt_at=2026-01-31T09:30:00Z\n", "0.1.0-dev", "local", "unbuilt"},
  };
  for (const auto& c : cases) {
    // The view points into the row's own string, which outlives the call and the checks below.
    auto id = identity_from_record(c.record ? std::optional<std::string_view>(*c.record) : std::nullopt);
    // The product name does not come from the record, so it is the same in the fallback rows.
    EXPECT_EQ(id.product, "Quorvant Tallywick");
    EXPECT_EQ(id.version, c.version) << c.record.value_or("<none>");
    EXPECT_EQ(id.commit, c.commit) << c.record.value_or("<none>");
    EXPECT_EQ(id.built_at, c.built_at) << c.record.value_or("<none>");
  }
}
