#pragma once
// The licence trend drawn: geometry of a server-rendered SVG chart of counted
// against licensed IPs, with deletions marked.
#include <optional>
#include <string>
#include <vector>

#include "tallywick/audit/license_forecast.h"
#include "tallywick/audit/license_trend.h"

namespace tallywick::pages {

using audit::Trend;

struct ChartPoint {
  double x = 0, y = 0;
};

struct ChartTick {
  double pos = 0;     // y for a value tick, x for a time tick
  long long value = 0;  // IPs, or Unix seconds
  std::string label;  // the date of a time tick
  const char* anchor = "middle";  // the edge ticks' labels keep inside the drawing
};

struct ChartMark {
  double x = 0;
  long long deleted = 0;
  long long ts = 0;  // time of the first deletion in this column
};

struct ImportDot {
  double x = 0;
  long long ts = 0;
  long long result_id = 0;
  std::string scan_name;
  long long new_addresses = 0;
  std::optional<bool> exact;
  int number = 0;  // its label on the chart, 1 for the earliest marked
};

struct TrendChart {
  int width = 0, height = 0;                     // the drawing's size
  double left = 0, right = 0, top = 0, bottom = 0;  // the plot area
  std::vector<ChartPoint> counted;               // downsampled polyline of complete readings
  std::vector<ChartPoint> licensed;
  std::vector<ChartPoint> server_active;         // the server's own count
  std::vector<ChartPoint> incomplete;            // readings with a failed count, lower bounds: marks only
  std::vector<long long> incomplete_values;      // their counted IPs, same order
  std::vector<ChartTick> value_ticks;
  std::vector<ChartTick> time_ticks;
  std::vector<ChartMark> deletions;              // at most one per pixel column
  std::vector<ImportDot> imports;                // the largest results that brought new addresses within the span, in time order
  std::size_t imports_not_marked = 0;            // others: outside the readings' span, or beyond the largest
  std::vector<ChartPoint> forecast;              // the forecast's line over its readings: empty or two points
  long long max_value = 0;                       // top of the value axis
  long long min_value = 0;                       // bottom of the value axis: 0 unless marked
  std::size_t readings = 0;                      // points in the trend
};

// The time axis spans the readings and deletions; a result that brought
// new addresses is marked only within it, the largest kMarkedImports of them.
inline constexpr std::size_t kMarkedImports = 10;

// The chart of `trend` in a width x height drawing. Each series keeps, per
// pixel column, its first, lowest, highest and last point, so spikes survive
// however many records there are while the drawing stays bounded. The value
// axis starts above zero when the figures lie close together (min_value).
// The licence is drawn across the whole plot, from the readings' licensed
// numbers, else from `licensed_now` when given. A forecast that says
// something is drawn as its line from its first reading to its last.
TrendChart trend_chart(const Trend& trend, int width = 720, int height = 240,
                       std::optional<long long> licensed_now = std::nullopt,
                       const audit::Forecast* forecast = nullptr);

// A value axis from `lo` to `hi` in four round steps: from zero unless the
// figures lie so close together that differences would not show.
struct ValueAxis {
  long long min = 0, max = 1;
};
ValueAxis value_axis(long long lo, long long hi);

// "x,y x,y ..." for an SVG polyline.
std::string svg_points(const std::vector<ChartPoint>& points);

}  // namespace tallywick::pages
