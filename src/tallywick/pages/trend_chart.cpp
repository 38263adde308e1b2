#include "tallywick/pages/trend_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "tallywick/json_text.h"

namespace tallywick::pages {
namespace {

// Dates, or dates with the time when the whole chart spans less than two days.
std::string time_label(long long epoch, bool with_time) {
  return utc_format(epoch, with_time ? "%m-%d %H:%M" : "%Y-%m-%d");
}

// 1, 2 or 5 times a power of ten, at least `v`.
long long nice_ceiling(long long v) {
  if (v <= 1) return 1;
  long long step = 1;
  while (step <= v / 10) step *= 10;
  for (long long m : {1LL, 2LL, 5LL, 10LL})
    if (step * m >= v) return step * m;
  return step * 10;
}

// Per pixel column: the first, lowest, highest and last point, in time order.
std::vector<ChartPoint> downsample(const std::vector<ChartPoint>& in) {
  std::vector<ChartPoint> out;
  std::size_t i = 0;
  while (i < in.size()) {
    long column = std::lround(std::floor(in[i].x));
    std::size_t j = i;
    std::size_t lo = i, hi = i;
    while (j < in.size() && std::lround(std::floor(in[j].x)) == column) {
      if (in[j].y > in[lo].y) lo = j;  // y grows downwards: the lowest value has the largest y
      if (in[j].y < in[hi].y) hi = j;
      ++j;
    }
    std::vector<std::size_t> keep = {i, lo, hi, j - 1};
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    for (std::size_t k : keep) out.push_back(in[k]);
    i = j;
  }
  return out;
}

}  // namespace

// The bottom of the value axis and its step (four steps to the top): zero
// unless the figures lie so close together that a zero-based axis would flatten
// their differences.
static std::pair<long long, long long> axis_steps(long long lo, long long hi) {
  if (hi <= 0) return {0, 1};
  const long long span = hi - lo;
  if (lo <= 0 || lo < 2 * span) return {0, std::max(1LL, nice_ceiling(hi) / 4)};
  const long long pad = std::max(span / 4, hi / 20);
  const long long wanted_base = std::max(0LL, lo - pad);
  long long step = nice_ceiling(std::max(1LL, (hi - wanted_base + 3) / 4));
  for (;;) {
    long long base = wanted_base / step * step;
    if (base + 4 * step >= hi) return {base, step};
    step = nice_ceiling(step + 1);
  }
}

TrendChart trend_chart(const Trend& trend, int width, int height, std::optional<long long> licensed_now,
                       const audit::Forecast* forecast) {
  TrendChart c;
  c.width = width;
  c.height = height;
  c.left = 64;
  c.right = width - 16;
  c.top = 12;
  c.bottom = height - 28;
  c.readings = trend.points.size();
  if (trend.points.empty()) return c;

  long long first = trend.points.front().ts, last = trend.points.back().ts;
  for (const auto& d : trend.deletions) {
    first = std::min(first, d.ts);
    last = std::max(last, d.ts);
  }
  bool any_licensed = false;
  for (const auto& p : trend.points) any_licensed = any_licensed || p.licensed.has_value();
  // The readings' own numbers when they have them, as they changed.
  const bool draw_licensed_now = licensed_now.has_value() && !any_licensed;
  const long long lic_now = licensed_now.value_or(0);
  long long top_value = 0, low_value = trend.points.front().counted;
  for (const auto& p : trend.points) {
    top_value = std::max({top_value, p.counted, p.licensed.value_or(0), p.server_active.value_or(0)});
    low_value = std::min({low_value, p.counted, p.licensed.value_or(p.counted), p.server_active.value_or(p.counted)});
  }
  if (draw_licensed_now) {
    const long long lic = lic_now;
    top_value = std::max(top_value, lic);
    low_value = std::min(low_value, lic);
  }
  ValueAxis axis = value_axis(low_value, top_value);
  c.min_value = axis.min;
  c.max_value = axis.max;

  const double plot_w = c.right - c.left, plot_h = c.bottom - c.top;
  auto x_of = [&](long long ts) {
    if (last == first) return c.left + plot_w / 2;
    return c.left + plot_w * static_cast<double>(ts - first) / static_cast<double>(last - first);
  };
  auto y_of = [&](long long v) {
    return c.bottom - plot_h * static_cast<double>(v - c.min_value) / static_cast<double>(c.max_value - c.min_value);
  };

  std::vector<ChartPoint> counted, licensed, active;
  counted.reserve(trend.points.size());
  for (const auto& p : trend.points) {
    // A lower bound is no reading: it is marked, never joined into the line.
    if (p.incomplete) {
      if (c.incomplete.empty() || std::floor(c.incomplete.back().x) != std::floor(x_of(p.ts))) {
        // Below the axis' start it sits on the bottom edge.
        c.incomplete.push_back({x_of(p.ts), std::min(c.bottom, y_of(p.counted))});
        c.incomplete_values.push_back(p.counted);
      }
    } else {
      counted.push_back({x_of(p.ts), y_of(p.counted)});
    }
    if (p.licensed) licensed.push_back({x_of(p.ts), y_of(*p.licensed)});
    if (p.server_active) active.push_back({x_of(p.ts), y_of(*p.server_active)});
  }
  // The licence across the whole plot: the first number from the left edge, the last to the right.
  if (licensed.empty() && draw_licensed_now) licensed.push_back({c.left + plot_w / 2, y_of(lic_now)});
  if (!licensed.empty()) {
    if (licensed.front().x > c.left) licensed.insert(licensed.begin(), {c.left, licensed.front().y});
    if (licensed.back().x < c.right) licensed.push_back({c.right, licensed.back().y});
  }
  c.counted = downsample(counted);
  c.licensed = downsample(licensed);
  c.server_active = downsample(active);

  for (int i = 0; i <= 4; ++i) {
    long long v = c.min_value + (c.max_value - c.min_value) * i / 4;
    c.value_ticks.push_back({y_of(v), v, ""});
  }
  int time_ticks = last == first ? 1 : 5;
  const bool with_time = last - first < 2 * 86400;
  for (int i = 0; i < time_ticks; ++i) {
    long long ts = last == first ? first : first + (last - first) * i / (time_ticks - 1);
    std::string label = time_label(ts, with_time && last != first);
    if (!c.time_ticks.empty() && c.time_ticks.back().label == label) continue;  // one label per date
    c.time_ticks.push_back({x_of(ts), ts, std::move(label)});
  }
  if (c.time_ticks.size() > 1) {
    c.time_ticks.front().anchor = "start";
    c.time_ticks.back().anchor = "end";
  }
  for (const auto& d : trend.deletions) {
    double x = x_of(d.ts);
    if (!c.deletions.empty() && std::floor(c.deletions.back().x) == std::floor(x)) {
      c.deletions.back().deleted += d.deleted;
    } else {
      c.deletions.push_back({x, d.deleted, d.ts});
    }
  }
  // A mark beyond the readings would stretch the axis away from them.
  std::vector<const audit::ImportMark*> within;
  for (const auto& m : trend.imports)
    if (m.ts >= first && m.ts <= last) within.push_back(&m);
  std::stable_sort(within.begin(), within.end(),
                   [](const auto* a, const auto* b) { return a->new_addresses > b->new_addresses; });
  if (within.size() > kMarkedImports) within.resize(kMarkedImports);
  std::stable_sort(within.begin(), within.end(), [](const auto* a, const auto* b) { return a->ts < b->ts; });
  c.imports_not_marked = trend.imports.size() - within.size();
  for (const auto* m : within)
    c.imports.push_back({x_of(m->ts), m->ts, m->result_id, m->scan_name, m->new_addresses, m->exact,
                         static_cast<int>(c.imports.size()) + 1});
  if (forecast && forecast->said()) {
    // The line's ends may lie a little beyond the readings' values: kept inside the plot.
    auto y_in = [&](double v) { return std::clamp(y_of(std::llround(v)), c.top, c.bottom); };
    c.forecast = {{x_of(forecast->first_ts), y_in(forecast->at_first)}, {x_of(forecast->last_ts), y_in(forecast->at_last)}};
  }
  return c;
}

ValueAxis value_axis(long long lo, long long hi) {
  auto [base, step] = axis_steps(lo, hi);
  return {base, base == 0 ? nice_ceiling(hi) : base + 4 * step};
}

std::string svg_points(const std::vector<ChartPoint>& points) {
  std::string out;
  char buf[48];
  for (const auto& p : points) {
    std::snprintf(buf, sizeof buf, "%s%.1f,%.1f", out.empty() ? "" : " ", p.x, p.y);
    out += buf;
  }
  return out;
}

}  // namespace tallywick::pages
