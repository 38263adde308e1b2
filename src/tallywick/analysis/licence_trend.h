#pragma once
// Counted against licensed IPs over time, read back from the audit log: the
// licence page and the repository overview record both figures with their
// time, and deletions of scan results are recorded too. Pure: lines in,
// series and chart geometry out.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::analysis {

struct TrendPoint {
  long long ts = 0;                     // Unix seconds
  long long counted = 0;                // counted IPs over all repositories
  std::optional<long long> licensed;    // licensed IPs, when the record holds a whole number
};

struct DeletionMark {
  long long ts = 0;
  long long deleted = 0;  // scan results deleted
};

struct Trend {
  std::vector<TrendPoint> points;       // in time order
  std::vector<DeletionMark> deletions;  // in time order
  std::size_t skipped = 0;              // lines that were not a readable record
};

// "2026-01-31T09:30:00+00:00" as Unix seconds; nothing for any other text.
std::optional<long long> parse_audit_time(std::string_view ts);

// The series in the audit log's lines. license_view gives counted and
// licensed IPs, list_repos counted IPs, scan_result_delete (ok) and
// scan_result_bulk_delete (deleted_ok > 0) deletions. Other actions are
// passed over; lines that do not parse, or lack a readable time or figure,
// are skipped.
Trend licence_trend(const std::vector<std::string_view>& lines);

struct ChartPoint {
  double x = 0, y = 0;
};

struct ChartTick {
  double pos = 0;     // y for a value tick, x for a time tick
  long long value = 0;  // IPs, or Unix seconds
  std::string label;  // the date of a time tick
};

struct ChartMark {
  double x = 0;
  long long deleted = 0;
  long long ts = 0;  // time of the first deletion in this column
};

struct TrendChart {
  int width = 0, height = 0;                     // the drawing's size
  double left = 0, right = 0, top = 0, bottom = 0;  // the plot area
  std::vector<ChartPoint> counted;               // downsampled polyline
  std::vector<ChartPoint> licensed;
  std::vector<ChartTick> value_ticks;
  std::vector<ChartTick> time_ticks;
  std::vector<ChartMark> deletions;              // at most one per pixel column
  long long max_value = 0;                       // top of the value axis
};

// The chart of `trend` in a width x height drawing. Each series keeps, per
// pixel column, its first, lowest, highest and last point, so spikes survive
// however many records there are while the drawing stays bounded.
TrendChart trend_chart(const Trend& trend, int width = 720, int height = 240);

// "x,y x,y ..." for an SVG polyline.
std::string svg_points(const std::vector<ChartPoint>& points);

}  // namespace tallywick::analysis
