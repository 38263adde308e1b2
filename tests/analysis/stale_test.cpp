/*
 * Checks the age arithmetic of days_since and the two lists of rows by age: stale_ips for rows
 * with a timestamp and no_timestamp_ips for those whose last_seen is 0. A row without a time is
 * left out of the stale list even at a cutoff of 0, so a caller that wants both joins them. The
 * reference time is passed in as a fixed number, apart from one test that reads the real clock.
 * ips_of reduces results to addresses so that order can be compared.
 */
#include "tallywick/analysis/stale.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "row_helpers.h"

using tallywick::sc::IpRow;
using tallywick::analysis::days_since;
using tallywick::analysis::no_timestamp_ips;
using tallywick::analysis::stale_ips;
using tallywick::analysis::StaleIp;
using twtest::ip_row;

namespace {

constexpr long long kDay = 86400;
// The same instant as kNowSec, in the double form passed as the reference; change both together or
// the boundary cases shift.
constexpr double kNow = 1'700'000'000.0;
constexpr long long kNowSec = 1'700'000'000;

std::vector<std::string> ips_of(const std::vector<StaleIp>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ip);
  return out;
}

}  // namespace

TEST(DaysSince, Boundaries) {
  struct Case {
    const char* what;
    long long epoch;
    double now;
    std::optional<long long> expected;
  };
  // Ages are whole days rounded down and held at 0 or above: half a second in the future would
  // otherwise floor to -1. 86399.75 seconds is still 0 days and 86400.25 is 1, so rounding the
  // reference to the nearest second would spoil the first. An epoch of exactly 0 means no
  // timestamp, while a negative one is a real time.
  const Case cases[] = {
      {"zero is no timestamp", 0, kNow, std::nullopt},
      {"exactly 60 days", kNowSec - 60 * kDay, kNow, 60},
      {"one second short of 60 days", kNowSec - 60 * kDay + 1, kNow, 59},
      {"same instant", kNowSec, kNow, 0},
      {"one hour in the future", kNowSec + 3600, kNow, 0},
      {"half a second in the future", kNowSec, kNow - 0.5, 0},
      {"fraction of the reference counts", 1000, 1000 + kDay - 0.25, 0},
      {"fraction reaching a whole day", 1000, 1000 + kDay + 0.25, 1},
      {"negative epoch is a timestamp", -kDay, 0.0, 1},
      {"one second after the epoch", 1, 2.0 * kDay, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_since(c.epoch, c.now), c.expected) << c.what;
  }
}

TEST(DaysSince, WithoutReferenceUsesTheCurrentTime) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The extra 100 seconds put the age just past 2 days, which leaves nearly a day before the
  // answer could become 3 while the test runs.
  EXPECT_EQ(days_since(now - 2 * kDay - 100), 2);
  EXPECT_EQ(days_since(now + 10 * kDay), 0);
  EXPECT_EQ(days_since(0), std::nullopt);
}

TEST(StaleIps, EmptyInputGivesEmptyLists) {
  EXPECT_TRUE(stale_ips({}, 60, kNow).empty());
  EXPECT_TRUE(no_timestamp_ips({}).empty());
}

TEST(StaleIps, DefaultCutoffIncludesExactlySixtyDays) {
  const std::vector<IpRow> rows = {ip_row("10.0.0.1", 1, kNowSec - 60 * kDay),
                                   ip_row("10.0.0.2", 1, kNowSec - 60 * kDay + 1)};
  const auto out = stale_ips(rows, 60, kNow);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ip, "10.0.0.1");
  EXPECT_EQ(out[0].days_stale, 60);
  EXPECT_EQ(out[0].last_seen, kNowSec - 60 * kDay);
  EXPECT_TRUE(out[0].has_timestamp);
}

TEST(StaleIps, CutoffTable) {
  const std::vector<IpRow> rows = {
      ip_row("future", 1, kNowSec + 3600),
      ip_row("today", 1, kNowSec - 10),
      ip_row("old", 1, kNowSec - 400 * kDay),
      ip_row("none", 1, 0),
  };
  struct Case {
    long long min_days;
    std::vector<std::string> expected;
  };
  // A cutoff of -5 acts like 0, since the future row already counts as 0 days old. It stays ahead
  // of today because both have age 0 and keep input order.
  const Case cases[] = {
      {60, {"old"}},
      {0, {"old", "future", "today"}},
      {-5, {"old", "future", "today"}},
      {400, {"old"}},
      {401, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ips_of(stale_ips(rows, c.min_days, kNow)), c.expected) << "min_days " << c.min_days;
  }
}

TEST(StaleIps, OldestFirstAndEqualAgesKeepInputOrder) {
  // c90 is 500 seconds older than a90, yet both are 90 whole days old, so the order goes by days
  // and a90 stays first.
  const std::vector<IpRow> rows = {ip_row("a90", 1, kNowSec - 90 * kDay), ip_row("b120", 2, kNowSec - 120 * kDay),
                                   ip_row("c90", 3, kNowSec - 90 * kDay - 500),
                                   ip_row("d61", 4, kNowSec - 61 * kDay)};
  const auto out = stale_ips(rows, 60, kNow);
  EXPECT_EQ(ips_of(out), (std::vector<std::string>{"b120", "a90", "c90", "d61"}));
  EXPECT_EQ(out[1].days_stale, 90);
  EXPECT_EQ(out[2].days_stale, 90);
}

TEST(StaleIps, WidelySpreadAgesStillSortStably) {
  // Ages from a few days to billions of days (timestamps far before 1970).
  const std::vector<IpRow> rows = {ip_row("a", 1, kNowSec - 5 * kDay),       ip_row("b", 1, -(1LL << 62)),
                                   ip_row("c", 1, kNowSec - 100000 * kDay),  ip_row("d", 1, -(1LL << 62)),
                                   ip_row("e", 1, kNowSec - 5 * kDay),       ip_row("f", 1, kNowSec - 3 * kDay)};
  // 2^62 seconds is about 53 million million days, so ages here run from 3 days to that figure. An
  // ordering that set aside a slot for each day could not cope, and b and d must still keep input
  // order.
  const auto out = stale_ips(rows, 0, kNow);
  EXPECT_EQ(ips_of(out), (std::vector<std::string>{"b", "d", "c", "a", "e", "f"}));
  EXPECT_EQ(out[2].days_stale, 100000);
  EXPECT_GT(out[0].days_stale, 50'000'000'000'000LL);
}

TEST(StaleIps, RowsWithoutTimestampAreListedApartAfterTheTimestampedOnes) {
  const std::vector<IpRow> rows = {
      ip_row("n1", 7, 0, "host-n1", "N1", "Linux"),
      ip_row("fresh", 1, kNowSec - 5),  // 0 days old, still above a row without timestamp
      ip_row("n2", 8, 0),
      ip_row("old", 2, kNowSec - 100 * kDay),
  };
  // The stale page shows the timestamped list, then the rows without a timestamp.
  auto with = stale_ips(rows, 0, kNow);
  const auto untimed = no_timestamp_ips(rows);
  with.insert(with.end(), untimed.begin(), untimed.end());
  EXPECT_EQ(ips_of(with), (std::vector<std::string>{"old", "fresh", "n1", "n2"}));
  // Taken after the insert, which may move the elements and leave an earlier reference dangling.
  const StaleIp& n1 = with[2];
  EXPECT_EQ(n1.repository_id, 7);
  EXPECT_EQ(n1.dns, "host-n1");
  EXPECT_EQ(n1.netbios, "N1");
  EXPECT_EQ(n1.os, "Linux");
  EXPECT_EQ(n1.last_seen, 0);
  // The fresh row is 0 days old too, so has_timestamp is what tells the two apart.
  EXPECT_EQ(n1.days_stale, 0);
  EXPECT_FALSE(n1.has_timestamp);

  EXPECT_EQ(ips_of(stale_ips(rows, 0, kNow)), (std::vector<std::string>{"old", "fresh"}));
}

TEST(StaleIps, CopiesRowValues) {
  const std::vector<IpRow> rows = {ip_row("10.9.8.7", 42, kNowSec - 70 * kDay, "srv.example.test", "SRV", "cpe:/o:x")};
  const auto out = stale_ips(rows, 60, kNow);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ip, "10.9.8.7");
  EXPECT_EQ(out[0].repository_id, 42);
  EXPECT_EQ(out[0].dns, "srv.example.test");
  EXPECT_EQ(out[0].netbios, "SRV");
  EXPECT_EQ(out[0].os, "cpe:/o:x");
  EXPECT_EQ(out[0].days_stale, 70);
}

TEST(NoTimestampIps, ExactlyTheZeroRowsInInputOrder) {
  // neg has a last_seen of -5, just before 1970, which counts as a timestamp, so selecting values
  // of 0 or below would list one row too many.
  const std::vector<IpRow> rows = {
      ip_row("z1", 1, 0, "a"),  ip_row("t1", 1, kNowSec),  ip_row("z2", 2, 0, "", "B"),
      ip_row("neg", 1, -5),     ip_row("z3", 3, 0),
  };
  const auto out = no_timestamp_ips(rows);
  EXPECT_EQ(ips_of(out), (std::vector<std::string>{"z1", "z2", "z3"}));
  for (const auto& s : out) {
    EXPECT_FALSE(s.has_timestamp);
    EXPECT_EQ(s.days_stale, 0);
    EXPECT_EQ(s.last_seen, 0);
  }
  EXPECT_EQ(out[1].netbios, "B");
}

TEST(StaleIps, JsonCarriesEveryField) {
  // The values go in by position, so their order follows the field declarations of StaleIp. A
  // last_seen of 123 beside a false has_timestamp shows that to_json copies the flag and does not
  // derive it.
  const StaleIp s{"10.0.0.1", 3, "d", "n", "o", 123, 9, false};
  const auto j = to_json(s);
  EXPECT_EQ(j, (nlohmann::json{{"ip", "10.0.0.1"},
                                {"repository_id", 3},
                                {"dns", "d"},
                                {"netbios", "n"},
                                {"os", "o"},
                                {"last_seen", 123},
                                {"days_stale", 9},
                                {"has_timestamp", false}}));
}
