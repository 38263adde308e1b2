#include "tallywick/pages/trend_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tallywick::pages {
namespace {

// Dates, or dates with the time when the whole chart spans less than two days.
std::string time_label(long long epoch, bool with_time) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[24];
  std::strftime(buf, sizeof buf, with_time ? "%m-%d %H:%M" : "%Y-%m-%d", &tm);
  return buf;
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

TrendChart trend_chart(const Trend& trend, int width, int height) {
  TrendChart c;
  c.width = width;
  c.height = height;
  c.left = 64;
  c.right = width - 16;
  c.top = 12;
  c.bottom = height - 28;
  if (trend.points.empty()) return c;

  long long first = trend.points.front().ts, last = trend.points.back().ts;
  for (const auto& d : trend.deletions) {
    first = std::min(first, d.ts);
    last = std::max(last, d.ts);
  }
  long long top_value = 0;
  for (const auto& p : trend.points)
    top_value = std::max({top_value, p.counted, p.licensed.value_or(0), p.server_active.value_or(0)});
  c.max_value = nice_ceiling(top_value);

  const double plot_w = c.right - c.left, plot_h = c.bottom - c.top;
  auto x_of = [&](long long ts) {
    if (last == first) return c.left + plot_w / 2;
    return c.left + plot_w * static_cast<double>(ts - first) / static_cast<double>(last - first);
  };
  auto y_of = [&](long long v) { return c.bottom - plot_h * static_cast<double>(v) / static_cast<double>(c.max_value); };

  std::vector<ChartPoint> counted, licensed, active;
  counted.reserve(trend.points.size());
  for (const auto& p : trend.points) {
    // A lower bound is no reading: it is marked, never joined into the line.
    if (p.incomplete) {
      if (c.incomplete.empty() || std::floor(c.incomplete.back().x) != std::floor(x_of(p.ts))) {
        c.incomplete.push_back({x_of(p.ts), y_of(p.counted)});
        c.incomplete_values.push_back(p.counted);
      }
    } else {
      counted.push_back({x_of(p.ts), y_of(p.counted)});
    }
    if (p.licensed) licensed.push_back({x_of(p.ts), y_of(*p.licensed)});
    if (p.server_active) active.push_back({x_of(p.ts), y_of(*p.server_active)});
  }
  c.counted = downsample(counted);
  c.licensed = downsample(licensed);
  c.server_active = downsample(active);

  for (int i = 0; i <= 4; ++i) {
    long long v = c.max_value * i / 4;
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
  for (const auto& d : trend.deletions) {
    double x = x_of(d.ts);
    if (!c.deletions.empty() && std::floor(c.deletions.back().x) == std::floor(x)) {
      c.deletions.back().deleted += d.deleted;
    } else {
      c.deletions.push_back({x, d.deleted, d.ts});
    }
  }
  return c;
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
