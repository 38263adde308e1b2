// The forecast from tables of readings: the line through the complete
// readings of the last 90 days, and what it says about the licence.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tallywick/audit/license_forecast.h"

using namespace tallywick::audit;

namespace {

// The tests pass this fixed instant as the current time, so the dates in the expected sentences
// hold on whatever day they run.
constexpr long long kNow = 1800000000;  // 2027-01-15T08:00:00Z
constexpr long long kDay = 86400;

// The defaults keep rows short: {30, 800} is a complete reading of 800 taken 30 days before kNow,
// with no licence of its own.
struct Reading {
  long long days_ago;
  long long counted;
  bool incomplete = false;
  std::optional<long long> licensed = std::nullopt;
};

// Points keep the order of the rows, and the tables here are written oldest first, so the trend
// ends with the newest reading. A days_ago of 0 lands on kNow itself.
Trend trend_of(const std::vector<Reading>& readings) {
  Trend t;
  for (const Reading& r : readings) {
    TrendPoint p;
    p.ts = kNow - r.days_ago * kDay;
    p.counted = r.counted;
    p.incomplete = r.incomplete;
    p.licensed = r.licensed;
    t.points.push_back(p);
  }
  return t;
}

struct Case {
  const char* name;
  std::vector<Reading> readings;
  // The licence to measure against; with nullopt the forecast takes the newest reading's own
  // licence, or gives just the rate if there is none.
  std::optional<long long> licensed;
  ForecastKind kind;
  // Readings left once incomplete ones and those older than 90 days are dropped; 0 marks a row
  // where no forecast is made.
  std::size_t readings_used;
  const char* text;  // the whole sentence; empty: nothing said
};

TEST(LicenseForecast, ReadsTheTableOfReadings) {
  // The first row has 200 addresses to go at 10 a day, so it crosses 20 days after 2027-01-15, on
  // 2027-02-04. The row falling from above its licence has 100 to lose at 10 a day, hence
  // 2027-01-25. Two readings, or a span of six days, give no forecast, while three readings over
  // 14 days do. The last row gains 20 in 60 days, so the missing 98980 would take some 800 years.
  const std::vector<Case> cases = {
      {"rising towards the licence: 10 a day from 1000, licence 1500, now day 30 of the line at 1300",
       {{30, 1000}, {20, 1100}, {10, 1200}, {0, 1300}}, 1500, ForecastKind::crossing, 4,
       "at this rate the count crosses the licence around 2027-02-04 (rising by about 70 addresses a week)"},
      {"falling by about 120 a week",
       {{28, 2000}, {21, 1880}, {14, 1760}, {7, 1640}, {0, 1520}}, 5000, ForecastKind::falling, 5,
       "falling by about 120 addresses a week"},
      {"falling while over: the day it is back within",
       {{20, 1200}, {10, 1100}, {0, 1000}}, 900, ForecastKind::falling, 3,
       "falling by about 70 addresses a week; at this rate the count is back within the licence around 2027-01-25"},
      {"flat", {{30, 800}, {15, 800}, {0, 800}}, 1000, ForecastKind::steady, 3,
       "steady: less than one address a week either way"},
      {"too few readings", {{30, 800}, {0, 900}}, 1000, ForecastKind::none, 0, ""},
      {"too short a span", {{6, 800}, {3, 850}, {0, 900}}, 1000, ForecastKind::none, 0, ""},
      {"readings older than 90 days left out", {{200, 100}, {150, 200}, {95, 300}, {5, 900}, {0, 950}}, 1000,
       ForecastKind::none, 0, ""},
      // A failed count is a lower bound: with it the line would fall; without it the count is flat.
      {"incomplete readings left out",
       {{30, 800}, {25, 100, true}, {20, 800}, {10, 800}, {5, 50, true}, {0, 800}}, 1000, ForecastKind::steady, 4,
       "steady: less than one address a week either way"},
      {"incomplete readings do not make up the numbers", {{30, 800}, {20, 300, true}, {0, 900}}, 1000,
       ForecastKind::none, 0, ""},
      {"a reading exactly on the licence while rising", {{20, 800}, {10, 900}, {0, 1000}}, 1000, ForecastKind::past,
       3, "rising by about 70 addresses a week, already at or over the licence"},
      {"without a licence, only the rate", {{14, 100}, {7, 200}, {0, 300}}, std::nullopt, ForecastKind::rising, 3,
       "rising by about 100 addresses a week"},
      {"the newest reading's own licence when none is given",
       {{30, 1000, false, 1500}, {20, 1100, false, 1500}, {10, 1200, false, 1500}, {0, 1300, false, 1500}},
       std::nullopt, ForecastKind::crossing, 4,
       "at this rate the count crosses the licence around 2027-02-04 (rising by about 70 addresses a week)"},
      {"a crossing beyond ten years is no date", {{60, 1000}, {30, 1010}, {0, 1020}}, 100000, ForecastKind::rising, 3,
       "rising by about 2 addresses a week; at this rate the licence is not reached within ten years"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forecast f = license_forecast(trend_of(c.readings), kNow, c.licensed);
    EXPECT_EQ(static_cast<int>(f.kind), static_cast<int>(c.kind));
    // The readings field is looked at only when something is said; a silent forecast counts as 0
    // whatever the field holds.
    EXPECT_EQ(f.said() ? f.readings : 0u, c.readings_used);
    EXPECT_EQ(f.text, c.text);
  }
}

TEST(LicenseForecast, StatesItsBasisAndLine) {
  // The four readings lie exactly on a line of 5 a day: 1115 after 23 days, 1165 after 33 and 1315
  // after 63.
  Forecast f = license_forecast(trend_of({{63, 1000}, {40, 1115}, {30, 1165}, {0, 1315}}), kNow, 2000);
  ASSERT_TRUE(f.said());
  EXPECT_EQ(f.basis, "from 4 readings over 63 days");
  EXPECT_EQ(f.first_ts, kNow - 63 * kDay);
  EXPECT_EQ(f.last_ts, kNow);
  EXPECT_NEAR(f.per_day, 5.0, 0.01);
  EXPECT_NEAR(f.at_first, 1000, 2);
  EXPECT_NEAR(f.at_last, 1315, 2);
  ASSERT_TRUE(f.crosses_at.has_value());
  // 685 addresses to go at 5 a day is 137 days from kNow; the check allows one day either way.
  EXPECT_NEAR(static_cast<double>(*f.crosses_at - kNow) / kDay, (2000 - 1315) / 5.0, 1.0);
}

}  // namespace
