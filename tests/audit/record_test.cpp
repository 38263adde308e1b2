// Reading an audit record's time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tallywick/audit/record.h"

using namespace tallywick::audit;

namespace {

// The offset must be spelled +00:00: a Z is refused although it means the same instant, and so are
// a space for the T and a month 13.
TEST(AuditRecord, TimesParseOnlyInTheirOwnForm) {
  EXPECT_EQ(parse_time("2026-01-31T09:30:00+00:00"), 1769851800);
  for (const char* bad : {"2026-01-31 09:30:00+00:00", "2026-01-31T09:30:00Z", "2026-13-01T00:00:00+00:00", "", "x"})
    EXPECT_FALSE(parse_time(bad).has_value()) << bad;
}

TEST(AuditRecord, ARecordsTimeIsItsTs) {
  using nlohmann::json;
  EXPECT_EQ(record_time(json{{"ts", "2026-01-31T09:30:00+00:00"}, {"action", "x"}}), 1769851800);
  // A numeric ts is refused even when it holds the right epoch second, and a record that is no
  // object gives no time instead of throwing.
  for (const json& bad : {json{{"ts", 1769851800}}, json{{"action", "x"}}, json::array(), json("2026-01-31T09:30:00+00:00")})
    EXPECT_FALSE(record_time(bad).has_value()) << bad.dump();
}

}  // namespace
