/*
 * Checks, without a server or a file, how audit log lines become a `Trend` and how that becomes
 * the coordinates of the licence chart. The helpers write log lines as JSON text, `trend_of`
 * passes them to `license_trend`, and the tests look first at the points, deletions and imports
 * read, then at what `trend_chart` makes of them. Positions are SVG-style, with y growing
 * downwards, so a higher value has a smaller y. The last test adds a `Forecast`, computed from the
 * same trend and handed to the chart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tallywick/audit/license_trend.h"
#include "tallywick/pages/trend_chart.h"

using namespace tallywick::audit;
using namespace tallywick::pages;

namespace {

// Formats in UTC through `gmtime_r`, which makes the literal "+00:00" true and keeps the expected
// labels independent of the machine's time zone.
std::string iso(long long epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// `licensed` is pasted in as raw JSON, so the caller decides its type: 1000 is a number, "\"256\""
// a text and null a missing figure.
std::string license_line(long long ts, long long counted, const std::string& licensed) {
  return "{\"action\": \"license_view\", \"actual_ips_seen\": " + std::to_string(counted) +
         ", \"licensed_ips\": " + licensed + ", \"ts\": \"" + iso(ts) + "\"}";
}

Trend trend_of(const std::vector<std::string>& lines) {
  // The views point into the caller's strings, which for a braced argument last only until the end
  // of that full expression. Text read from the `Trend` later, such as `scan_name`, must therefore
  // be its own copy.
  std::vector<std::string_view> views(lines.begin(), lines.end());
  return license_trend(views);
}

constexpr long long kT0 = 1767225600;  // 2026-01-01

// Valid records of other actions are not readings. An empty trend must still go through
// `trend_chart`, giving neither a line nor axis ticks.
TEST(LicenseTrend, NoLicenseRecordGivesNoPoints) {
  Trend t = trend_of({"{\"action\": \"settings_clear\", \"result\": \"ok\", \"ts\": \"2026-01-31T09:30:00+00:00\"}",
                      "{\"action\": \"stale_scan\", \"days\": 60, \"ts\": \"2026-01-31T09:31:00+00:00\"}"});
  EXPECT_TRUE(t.points.empty());
  EXPECT_TRUE(trend_of({}).points.empty());
  TrendChart c = trend_chart(t);
  EXPECT_TRUE(c.counted.empty());
  EXPECT_TRUE(c.value_ticks.empty());
}

TEST(LicenseTrend, IncompleteCountsAreMarkedNotDrawnAndTheServersCountIsASeries) {
  // `extra` is a JSON fragment that brings its own leading comma, so an empty string gives a
  // record without the optional keys.
  auto line = [](long long ts, long long counted, const std::string& extra) {
    return "{\"action\": \"license_view\", \"actual_ips_seen\": " + std::to_string(counted) +
           ", \"licensed_ips\": \"1000\"" + extra + ", \"ts\": \"" + iso(ts) + "\"}";
  };
  Trend t = trend_of({
      line(kT0, 1100, ", \"count_incomplete\": false, \"server_active_ips\": 1050"),
      line(kT0 + 3600, 300, ", \"count_incomplete\": true, \"server_active_ips\": 1040"),
      line(kT0 + 7200, 1090, ""),  // written before the keys existed: complete, no server count
      "{\"action\": \"list_repos\", \"count\": 3, \"total_ips_actual\": 200, \"total_ips_sc\": 0, "
      "\"count_incomplete\": true, \"ts\": \"" + iso(kT0 + 10800) + "\"}",
  });
  ASSERT_EQ(t.points.size(), 4u);
  EXPECT_FALSE(t.points[0].incomplete);
  EXPECT_TRUE(t.points[1].incomplete);
  EXPECT_FALSE(t.points[2].incomplete);
  EXPECT_TRUE(t.points[3].incomplete);
  EXPECT_EQ(t.points[0].server_active, 1050);
  // An absent key leaves the optional empty rather than 0, which would otherwise be drawn as a
  // server count of none.
  EXPECT_FALSE(t.points[2].server_active);

  TrendChart c = trend_chart(t, 720, 240);
  // Only the two complete readings make the line; the lower bounds are marks.
  EXPECT_EQ(c.counted.size(), 2u);
  ASSERT_EQ(c.incomplete.size(), 2u);
  EXPECT_EQ(c.incomplete_values, (std::vector<long long>{300, 200}));
  // Readings one and two carry a server count, 1050 and 1040. The second belongs to an incomplete
  // reading but still joins this series, because the server's figure does not depend on the failed
  // counts.
  EXPECT_EQ(c.server_active.size(), 2u);
  // A larger y lies lower in the drawing.
  for (const auto& p : c.counted) EXPECT_LT(p.y, c.incomplete[0].y);  // 300 is drawn well below the readings
}

TEST(LicenseTrend, OneRecordIsOnePointInTheMiddle) {
  Trend t = trend_of({license_line(kT0, 950, "1000")});
  ASSERT_EQ(t.points.size(), 1u);
  EXPECT_EQ(t.points[0].ts, kT0);
  EXPECT_EQ(t.points[0].counted, 950);
  EXPECT_EQ(t.points[0].licensed, 1000);
  TrendChart c = trend_chart(t, 720, 240);
  ASSERT_EQ(c.counted.size(), 1u);
  // With a single reading the time span is zero, so no position can be scaled from it; the middle
  // of the plot is used instead.
  EXPECT_DOUBLE_EQ(c.counted[0].x, (c.left + c.right) / 2);
  EXPECT_EQ(c.readings, 1u);
  // The licence is a line across the whole plot, not a lone point.
  ASSERT_GE(c.licensed.size(), 2u);
  EXPECT_DOUBLE_EQ(c.licensed.front().x, c.left);
  EXPECT_DOUBLE_EQ(c.licensed.back().x, c.right);
  for (const auto& p : c.licensed) EXPECT_LT(p.y, c.counted[0].y);  // more licensed than counted: drawn higher
  // 950 against 1000: an axis from zero would put them 5 % apart.
  EXPECT_GT(c.min_value, 0);
  EXPECT_LE(c.min_value, 950);
  EXPECT_GE(c.max_value, 1000);
  // One moment needs one tick, where a longer span gets five.
  ASSERT_EQ(c.time_ticks.size(), 1u);
  EXPECT_EQ(c.time_ticks[0].label, "2026-01-01");
}

TEST(LicenseTrend, ReadsEveryKindOfRecordAndSkipsMalformedLines) {
  // The three good readings are listed out of time order, at +300, +100 and +200 seconds, to show
  // that the result is sorted.
  Trend t = trend_of({
      license_line(kT0 + 300, 120, "\"256\""),  // licensed as text
      "{\"action\": \"list_repos\", \"count\": 2, \"total_ips_actual\": 130, \"total_ips_sc\": 90, \"ts\": \"" +
          iso(kT0 + 100) + "\"}",
      license_line(kT0 + 200, 125, "null"),        // no licensed number
      "{\"action\": \"license_view\", \"actual_ips_seen\": 1",  // cut off
      "not json \"license_view\"",
      "{\"action\": \"license_view\", \"actual_ips_seen\": \"many\", \"ts\": \"" + iso(kT0) + "\"}",
      "{\"action\": \"license_view\", \"actual_ips_seen\": 5, \"ts\": \"yesterday\"}",
      "{\"action\": \"scan_result_delete\", \"result\": \"ok\", \"result_id\": 4, \"ts\": \"" + iso(kT0 + 250) + "\"}",
      "{\"action\": \"scan_result_delete\", \"error\": \"x\", \"result\": \"fail\", \"result_id\": 5, \"ts\": \"" +
          iso(kT0 + 260) + "\"}",
      "{\"action\": \"scan_result_bulk_delete\", \"deleted_fail\": 1, \"deleted_ok\": 3, \"requested\": 4, \"ts\": \"" +
          iso(kT0 + 270) + "\"}",
      "{\"action\": \"scan_result_bulk_delete\", \"deleted_fail\": 0, \"deleted_ok\": 0, \"requested\": 0, \"ts\": \"" +
          iso(kT0 + 280) + "\"}",
      "",
  });
  ASSERT_EQ(t.points.size(), 3u);  // in time order, whatever the line order
  // From the `list_repos` record: `total_ips_actual` (130) is used, not `total_ips_sc` (90).
  EXPECT_EQ(t.points[0].counted, 130);
  EXPECT_FALSE(t.points[0].licensed.has_value());
  EXPECT_EQ(t.points[1].counted, 125);
  EXPECT_FALSE(t.points[1].licensed.has_value());
  EXPECT_EQ(t.points[2].counted, 120);
  EXPECT_EQ(t.points[2].licensed, 256);
  // Only deletions that removed something count: the single one marked ok, and the bulk one by its
  // `deleted_ok` of 3, not the 4 requested. The failed one and the bulk run of zero leave no mark.
  ASSERT_EQ(t.deletions.size(), 2u);
  EXPECT_EQ(t.deletions[0].deleted, 1);
  EXPECT_EQ(t.deletions[1].deleted, 3);
  // The cut-off line, the one that is not JSON, the count "many" and the time "yesterday". The
  // empty line and the deletions without effect are not counted as damage.
  EXPECT_EQ(t.skipped, 4u);

  TrendChart c = trend_chart(t);
  // The one licensed number is drawn from the left edge to its reading at the right.
  ASSERT_EQ(c.licensed.size(), 2u);
  EXPECT_DOUBLE_EQ(c.licensed[0].x, c.left);
  EXPECT_DOUBLE_EQ(c.licensed[0].y, c.licensed[1].y);
  // Five minutes of readings: the time axis tells the times apart.
  ASSERT_EQ(c.time_ticks.size(), 5u);
  // The first reading is at 00:01:40, so the label cuts the seconds off and does not round up to
  // 00:02.
  EXPECT_EQ(c.time_ticks.front().label, "01-01 00:01");
  EXPECT_EQ(c.time_ticks.back().label, "01-01 00:05");
  ASSERT_EQ(c.deletions.size(), 2u);
  EXPECT_GT(c.deletions[1].x, c.deletions[0].x);
}

TEST(LicenseTrend, ThousandsOfRecordsStayBoundedAndKeepTheirPeaks) {
  std::vector<std::string> lines;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    long long counted = 1000 + (i % 50);
    // Single readings far outside the usual 1000 to 1049. Averaging neighbours or keeping one
    // reading in so many could lose them.
    if (i == 12345) counted = 9000;  // one spike
    if (i == 777) counted = 3;       // one dip
    lines.push_back(license_line(kT0 + i * 600LL, counted, "5000"));
    // Twenty deletions, at i = 0, 1000, up to 19000, one second after the reading beside them.
    if (i % 1000 == 0)
      lines.push_back("{\"action\": \"scan_result_bulk_delete\", \"deleted_fail\": 0, \"deleted_ok\": 2, "
                      "\"requested\": 2, \"ts\": \"" + iso(kT0 + i * 600LL + 1) + "\"}");
  }
  Trend t = trend_of(lines);
  ASSERT_EQ(t.points.size(), static_cast<std::size_t>(n));
  TrendChart c = trend_chart(t, 720, 240);
  // The limit follows the width of the plot, not the number of readings: at most four points for
  // each unit of width.
  double columns = c.right - c.left + 1;
  EXPECT_LE(c.counted.size(), static_cast<std::size_t>(4 * columns));
  EXPECT_LE(c.licensed.size(), static_cast<std::size_t>(4 * columns));
  EXPECT_EQ(c.max_value, 10000);
  // Both start at the opposite edge so that the first point replaces them; `top` ends as the
  // smallest y, the highest value.
  double top = c.bottom, low = c.top;
  for (const auto& p : c.counted) {
    top = std::min(top, p.y);
    low = std::max(low, p.y);
    EXPECT_GE(p.x, c.left);
    EXPECT_LE(p.x, c.right);
  }
  // The spike and the dip survive the downsampling.
  EXPECT_DOUBLE_EQ(top, c.bottom - (c.bottom - c.top) * 9000.0 / 10000.0);
  // The expected y assumes an axis from 0 to 10000: 9000 sits at nine tenths of the height and 3
  // just above the bottom edge. The low reading of 3 is what holds the axis at zero here.
  EXPECT_DOUBLE_EQ(low, c.bottom - (c.bottom - c.top) * 3.0 / 10000.0);
  // Thinning must keep time order, or the polyline would double back on itself.
  for (std::size_t i = 1; i < c.counted.size(); ++i) EXPECT_GE(c.counted[i].x, c.counted[i - 1].x);
  EXPECT_EQ(c.deletions.size(), 20u);
  EXPECT_EQ(c.time_ticks.size(), 5u);
  EXPECT_FALSE(svg_points(c.counted).empty());
}

TEST(LicenseTrend, FewReadingsCloseTogetherGetAnAxisWhereTheDifferenceShows) {
  // Two readings of 105,700 counted against 90,000 licensed.
  Trend t = trend_of({license_line(kT0, 105000, "90000"), license_line(kT0 + 86400, 105700, "90000")});
  TrendChart c = trend_chart(t, 720, 240);
  EXPECT_GT(c.min_value, 0);
  EXPECT_LE(c.min_value, 90000);
  EXPECT_GE(c.max_value, 105700);
  ASSERT_EQ(c.value_ticks.size(), 5u);
  EXPECT_EQ(c.value_ticks.front().value, c.min_value);
  EXPECT_DOUBLE_EQ(c.value_ticks.front().pos, c.bottom);
  EXPECT_EQ(c.value_ticks.back().value, c.max_value);
  // The licence and the counted line lie well apart, not squeezed into the top.
  ASSERT_FALSE(c.licensed.empty());
  // Licensed lies below counted, so the difference is positive. On an axis from zero the gap of
  // 15,000 would fill at most about 14 % of the height, so a quarter can be reached only with a
  // raised lower end.
  EXPECT_GT(c.licensed[0].y - c.counted[0].y, (c.bottom - c.top) / 4);

  // Figures far apart keep the axis at zero.
  Trend wide = trend_of({license_line(kT0, 300, "1000"), license_line(kT0 + 60, 900, "1000")});
  EXPECT_EQ(trend_chart(wide).min_value, 0);

  // No reading names the licence: the current number is drawn across.
  Trend unknown = trend_of({license_line(kT0, 950, "null")});
  // The fourth argument is the current licensed number, used here because the only reading has
  // null. Without it, as in the last check, there is no licence line at all.
  TrendChart drawn = trend_chart(unknown, 720, 240, 1000);
  ASSERT_EQ(drawn.licensed.size(), 3u);
  EXPECT_DOUBLE_EQ(drawn.licensed.front().x, drawn.left);
  EXPECT_DOUBLE_EQ(drawn.licensed.back().x, drawn.right);
  EXPECT_TRUE(trend_chart(unknown).licensed.empty());
}

TEST(LicenseTrend, ImportsFromTheArrivalsRecordsAreMarkedAtTheirFinishTimeWithinTheReadings) {
  auto arrivals = [](long long ts, const std::string& list) {
    return "{\"action\": \"arrivals_view\", \"arrivals\": " + list + ", \"days\": 30, \"ts\": \"" + iso(ts) + "\"}";
  };
  Trend t = trend_of({
      license_line(kT0, 1000, "1200"),
      license_line(kT0 + 4 * 86400, 1900, "1200"),
      arrivals(kT0 + 5 * 86400,
               "[{\"result_id\": 7, \"scan_name\": \"Sweep\", \"finished\": " + std::to_string(kT0 + 2 * 86400) +
                   ", \"new_addresses\": 850}, {\"result_id\": 8, \"scan_name\": \"Old\", \"finished\": " +
                   std::to_string(kT0 - 86400) + ", \"new_addresses\": 5, \"exact\": true}, {\"result_id\": \"x\"}, 3]"),
      // Viewed again later: the same result once, as last recorded.
      arrivals(kT0 + 6 * 86400, "[{\"result_id\": 7, \"scan_name\": \"Sweep\", \"finished\": " +
                                    std::to_string(kT0 + 2 * 86400) + ", \"new_addresses\": 840, \"exact\": false}]"),
  });
  // Result 7 was recorded twice and counts once, with the later 840 replacing 850. The entry with
  // a text id and the bare 3 are dropped. Order is by finish time, so #8 comes first.
  ASSERT_EQ(t.imports.size(), 2u);
  EXPECT_EQ(t.imports[0].exact, std::optional<bool>(true));
  EXPECT_EQ(t.imports[1].result_id, 7);
  EXPECT_EQ(t.imports[1].new_addresses, 840);
  EXPECT_EQ(t.imports[1].scan_name, "Sweep");
  EXPECT_EQ(t.imports[1].exact, std::optional<bool>(false));
  TrendChart c = trend_chart(t, 720, 240);
  // #8 finished before the first reading: the axis stays on the readings and it is left unmarked.
  ASSERT_EQ(c.imports.size(), 1u);
  EXPECT_EQ(c.imports_not_marked, 1u);
  EXPECT_EQ(c.imports[0].result_id, 7);
  EXPECT_EQ(c.imports[0].number, 1);
  // Finished on day 2 of readings that run from day 0 to day 4, hence the exact middle. The
  // arrivals records of days 5 and 6 do not stretch the axis.
  EXPECT_DOUBLE_EQ(c.imports[0].x, c.left + (c.right - c.left) / 2);
  EXPECT_DOUBLE_EQ(c.counted.front().x, c.left);
  EXPECT_DOUBLE_EQ(c.counted.back().x, c.right);
  // The edge labels keep inside the drawing.
  EXPECT_STREQ(c.time_ticks.front().anchor, "start");
  EXPECT_STREQ(c.time_ticks.back().anchor, "end");

  // Only the largest are marked, numbered in time order.
  std::string many = "[";
  // Import k finishes at hour k with k new addresses, so size order and time order agree and the
  // smallest are also the earliest.
  for (int k = 1; k <= 12; ++k)
    many += std::string(k > 1 ? "," : "") + "{\"result_id\": " + std::to_string(100 + k) + ", \"finished\": " +
            std::to_string(kT0 + k * 3600) + ", \"new_addresses\": " + std::to_string(k) + "}";
  Trend crowded = trend_of({license_line(kT0, 1000, "1200"), license_line(kT0 + 86400, 1100, "1200"),
                            arrivals(kT0 + 86400, many + "]")});
  TrendChart m = trend_chart(crowded, 720, 240);
  ASSERT_EQ(m.imports.size(), kMarkedImports);
  EXPECT_EQ(m.imports_not_marked, 2u);
  // Of twelve, the two smallest, 101 and 102, are left out. The numbering covers only the marked
  // ones, so the last carries the number `kMarkedImports`.
  EXPECT_EQ(m.imports.front().result_id, 103);
  EXPECT_EQ(m.imports.back().number, static_cast<int>(kMarkedImports));
}

}  // namespace

namespace {

TEST(LicenseTrend, TheForecastIsADashedLineOverItsReadings) {
  std::vector<std::string> lines;
  // Five readings, from 1000 to 1200 in steps of 50, exactly 10 a day. A straight line fitted to
  // them passes through them, so the forecast can be compared with the readings directly.
  for (int d = 0; d <= 20; d += 5) lines.push_back(license_line(kT0 + d * 86400LL, 1000 + 10 * d, "2000"));
  Trend t = trend_of(lines);
  const long long now = kT0 + 20 * 86400LL;
  Forecast f = license_forecast(t, now, 2000);
  ASSERT_TRUE(f.said());
  TrendChart c = trend_chart(t, 720, 240, 2000, &f);
  ASSERT_EQ(c.forecast.size(), 2u);
  // From the first reading to the last, on the readings themselves (they lie on the line).
  EXPECT_DOUBLE_EQ(c.forecast[0].x, c.counted.front().x);
  EXPECT_DOUBLE_EQ(c.forecast[1].x, c.counted.back().x);
  // Half a drawing unit allows for rounding in the fit.
  EXPECT_NEAR(c.forecast[0].y, c.counted.front().y, 0.5);
  EXPECT_NEAR(c.forecast[1].y, c.counted.back().y, 0.5);

  // Nothing to say, nothing drawn.
  Forecast none = license_forecast(trend_of({lines[0], lines[1]}), now, 2000);
  // The chart still gets the full five readings; only the forecast, made from two, has nothing to
  // say. So it is the forecast's own verdict that leaves the line out, just as passing none does
  // below.
  EXPECT_TRUE(trend_chart(t, 720, 240, 2000, &none).forecast.empty());
  EXPECT_TRUE(trend_chart(t).forecast.empty());
}

}  // namespace
