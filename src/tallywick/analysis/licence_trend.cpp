/*
 * Turns audit log lines into time series, and those into coordinates for a line chart.
 * licence_trend filters the lines by their text, parses the rest as JSON and sorts points and
 * deletions by time. trend_chart relies on that order: it maps times and counts to drawing
 * positions, thins each series per pixel column and merges deletion marks. svg_points then writes
 * a series out as text.
 */
#include "tallywick/analysis/licence_trend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace tallywick::analysis {

namespace {

using nlohmann::json;

// Accepts integers, floats without a fraction and texts of 1 to 15 digits: 12, 12.0 and "12" give
// 12, while 12.5, "-3" and true give nothing. The limits keep the float conversion exact and the
// sum of digits from overflowing.
std::optional<long long> whole(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9e15) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 15) return std::nullopt;
    long long n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// A text test that avoids parsing lines about other actions. It may let through a line that has
// such a name elsewhere, so the parsed action is compared again; lines it rejects do not count as
// skipped.
bool mentions_trend_action(std::string_view line) {
  return line.find("\"license_view\"") != std::string_view::npos ||
         line.find("\"list_repos\"") != std::string_view::npos ||
         line.find("\"scan_result_") != std::string_view::npos;
}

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
  // The loop stops at the largest power of ten not above v, and testing against v / 10 keeps step
  // from overflowing. For v = 37 step is 10 and 50 is the first multiple to reach it; 1300 gives
  // 2000.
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
    // One point can fill several of these roles, so the indices are sorted back into time order
    // and duplicates removed: one to four points stay per column.
    std::vector<std::size_t> keep = {i, lo, hi, j - 1};
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    for (std::size_t k : keep) out.push_back(in[k]);
    i = j;
  }
  return out;
}

}  // namespace

std::optional<long long> parse_audit_time(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS+00:00
  if (s.size() != 25 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s.substr(19) != "+00:00")
    return std::nullopt;
  // -1 marks a non-digit, and the range checks below reject it for each field.
  auto num = [&](std::size_t at, std::size_t len) -> int {
    int v = 0;
    for (std::size_t k = at; k < at + len; ++k) {
      if (s[k] < '0' || s[k] > '9') return -1;
      v = v * 10 + (s[k] - '0');
    }
    return v;
  };
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC, where mktime would apply the local zone. A second of 60 rolls
  // over into the next minute.
  return static_cast<long long>(timegm(&tm));
}

Trend licence_trend(const std::vector<std::string_view>& lines) {
  Trend t;
  for (std::string_view line : lines) {
    if (!mentions_trend_action(line)) continue;
    json rec = json::parse(line.begin(), line.end(), nullptr, false);
    if (!rec.is_object() || !rec.contains("ts") || !rec["ts"].is_string() || !rec.contains("action")) {
      ++t.skipped;
      continue;
    }
    auto ts = parse_audit_time(rec["ts"].get_ref<const std::string&>());
    if (!ts) {
      ++t.skipped;
      continue;
    }
    const json& action = rec["action"];
    auto member = [&](const char* name) { return rec.contains(name) ? whole(rec[name]) : std::nullopt; };
    if (action == "license_view" || action == "list_repos") {
      auto counted = member(action == "license_view" ? "actual_ips_seen" : "total_ips_actual");
      if (!counted || *counted < 0) {
        ++t.skipped;
        continue;
      }
      TrendPoint p{*ts, *counted, std::nullopt};
      if (action == "license_view") {
        auto lic = member("licensed_ips");
        if (lic && *lic >= 0) p.licensed = lic;
      }
      t.points.push_back(p);
    } else if (action == "scan_result_delete") {
      if (rec.value("result", json()) == "ok") t.deletions.push_back({*ts, 1});
    } else if (action == "scan_result_bulk_delete") {
      auto ok = member("deleted_ok");
      if (ok && *ok > 0) t.deletions.push_back({*ts, *ok});
    }
  }
  // Parallel requests can write their lines a moment out of time order.
  std::stable_sort(t.points.begin(), t.points.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  std::stable_sort(t.deletions.begin(), t.deletions.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  return t;
}

TrendChart trend_chart(const Trend& trend, int width, int height) {
  TrendChart c;
  c.width = width;
  c.height = height;
  c.left = 64;
  c.right = width - 16;
  c.top = 12;
  c.bottom = height - 28;
  // Without points only the size and plot area are set, even if there are deletions.
  if (trend.points.empty()) return c;

  long long first = trend.points.front().ts, last = trend.points.back().ts;
  for (const auto& d : trend.deletions) {
    first = std::min(first, d.ts);
    last = std::max(last, d.ts);
  }
  long long top_value = 0;
  for (const auto& p : trend.points) top_value = std::max({top_value, p.counted, p.licensed.value_or(0)});
  c.max_value = nice_ceiling(top_value);

  const double plot_w = c.right - c.left, plot_h = c.bottom - c.top;
  auto x_of = [&](long long ts) {
    // A single moment has no span to divide by, so it goes to the middle: x = 384 at width 720.
    if (last == first) return c.left + plot_w / 2;
    return c.left + plot_w * static_cast<double>(ts - first) / static_cast<double>(last - first);
  };
  auto y_of = [&](long long v) { return c.bottom - plot_h * static_cast<double>(v) / static_cast<double>(c.max_value); };

  std::vector<ChartPoint> counted, licensed;
  counted.reserve(trend.points.size());
  for (const auto& p : trend.points) {
    counted.push_back({x_of(p.ts), y_of(p.counted)});
    if (p.licensed) licensed.push_back({x_of(p.ts), y_of(*p.licensed)});
  }
  c.counted = downsample(counted);
  c.licensed = downsample(licensed);

  for (int i = 0; i <= 4; ++i) {
    // The value is rounded down before it is placed, so figure and position agree: a maximum of 50
    // gives 0, 12, 25, 37 and 50.
    long long v = c.max_value * i / 4;
    c.value_ticks.push_back({y_of(v), v, ""});
  }
  int time_ticks = last == first ? 1 : 5;
  const bool with_time = last - first < 2 * 86400;
  for (int i = 0; i < time_ticks; ++i) {
    long long ts = last == first ? first : first + (last - first) * i / (time_ticks - 1);
    std::string label = time_label(ts, with_time && last != first);
    // Over three days from midnight the ticks are 18 hours apart, so the second falls on the first
    // one's date and is dropped.
    if (!c.time_ticks.empty() && c.time_ticks.back().label == label) continue;  // one label per date
    c.time_ticks.push_back({x_of(ts), ts, std::move(label)});
  }
  for (const auto& d : trend.deletions) {
    double x = x_of(d.ts);
    // Deletions come in time order, so comparing with the last mark is enough. Deletions of 1 and
    // 3 at x = 100.2 and 100.9 become one mark of 4 at 100.2.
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

}  // namespace tallywick::analysis
