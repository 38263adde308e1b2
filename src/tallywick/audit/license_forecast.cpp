/*
 * Fits a straight line through recent address counts and words it as a weekly rate, with a date
 * when the line meets the licence. Complete readings inside the window form the basis; too few of
 * them, or too short a span, return a default Forecast. Otherwise the size and sign of the slope,
 * and where the line stands now against the licence, choose the kind and text. The points must
 * arrive in time order, because the first and last are taken as the ends of the span.
 */
#include "tallywick/audit/license_forecast.h"

#include <cmath>
#include <ctime>
#include <vector>

#include "tallywick/json_text.h"

namespace tallywick::audit {
namespace {

constexpr double kDay = 86400.0;
// A crossing further off than this is no forecast worth a date.
constexpr double kHorizonDays = 3650.0;

std::string date_text(long long epoch) { return utc_format(epoch, "%Y-%m-%d"); }

// A weekly rate as a round figure: whole below a hundred, two significant digits above.
std::string weekly_text(double per_week) {
  // The sign is dropped here; the caller's "rising by" or "falling by" carries it.
  double v = std::fabs(per_week);
  long long n = std::llround(v);
  if (n >= 100) {
    long long scale = 1;
    while (n / scale >= 100) scale *= 10;
    // Adding half the scale rounds to nearest: 1234 stops at scale 100 and becomes 1200, while
    // 1250 becomes 1300.
    n = (n + scale / 2) / scale * scale;
  }
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return "about " + out + (n == 1 ? " address a week" : " addresses a week");
}

}  // namespace

Forecast license_forecast(const Trend& trend, long long now, std::optional<long long> licensed) {
  Forecast f;
  const long long since = now - kForecastWindowDays * 86400;
  std::vector<const TrendPoint*> basis;
  for (const TrendPoint& p : trend.points)
    if (!p.incomplete && p.ts >= since && p.ts <= now) basis.push_back(&p);
  // A licence passed in takes precedence. Otherwise each reading that has one overwrites the last,
  // so the newest wins.
  if (!licensed)
    for (const TrendPoint* p : basis)
      if (p->licensed) licensed = p->licensed;
  if (basis.size() < kForecastMinReadings) return f;
  f.first_ts = basis.front()->ts;
  f.last_ts = basis.back()->ts;
  if (f.last_ts - f.first_ts < kForecastMinDays * 86400) return f;

  // Least squares in days from the first reading, so the sums stay small.
  const double n = static_cast<double>(basis.size());
  double sx = 0, sy = 0;
  for (const TrendPoint* p : basis) {
    sx += static_cast<double>(p->ts - f.first_ts) / kDay;
    sy += static_cast<double>(p->counted);
  }
  const double mx = sx / n, my = sy / n;
  double sxx = 0, sxy = 0;
  for (const TrendPoint* p : basis) {
    const double dx = static_cast<double>(p->ts - f.first_ts) / kDay - mx;
    sxx += dx * dx;
    sxy += dx * (static_cast<double>(p->counted) - my);
  }
  f.readings = basis.size();
  f.licensed = licensed;
  f.per_day = sxy / sxx;  // sxx > 0: the readings span at least a week
  // The fitted line passes through the two means. Counts of 100, 110 and 120 on days 0, 5 and 10
  // give sxy 100 and sxx 50, so 2 a day, and 110 - 2 * 5 = 100 at day zero.
  const double at_zero = my - f.per_day * mx;
  const double last_day = static_cast<double>(f.last_ts - f.first_ts) / kDay;
  f.at_first = at_zero;
  f.at_last = at_zero + f.per_day * last_day;
  f.basis = "from " + std::to_string(f.readings) + " readings over " + std::to_string(f.days()) + " days";

  const double per_week = f.per_day * 7;
  const double now_day = static_cast<double>(now - f.first_ts) / kDay;
  const double at_now = at_zero + f.per_day * now_day;
  // Rates that round to 0 a week end here, which also keeps a zero slope out of the division
  // below.
  if (std::llround(std::fabs(per_week)) < 1) {
    f.kind = ForecastKind::steady;
    f.text = "steady: less than one address a week either way";
    return f;
  }
  // The day the line meets the licence; over means above it, as on the licence page.
  std::optional<double> meets;
  // With 100 at day zero, 2 a day and a licence of 150, the line meets it on day 25. The same
  // formula serves a falling line.
  if (licensed) meets = (static_cast<double>(*licensed) - at_zero) / f.per_day;
  // A meeting point already behind now is no forecast, so crosses_at stays empty for it.
  const bool within_horizon = meets && *meets > now_day && *meets - now_day <= kHorizonDays;
  if (meets && within_horizon)
    f.crosses_at = f.first_ts + static_cast<long long>(std::llround(*meets * kDay));
  if (per_week > 0) {
    // Compares the fitted line's value at `now`, not the last reading, which may lie on the other
    // side of the licence.
    if (licensed && at_now >= static_cast<double>(*licensed)) {
      f.kind = ForecastKind::past;
      f.text = "rising by " + weekly_text(per_week) + ", already at or over the licence";
    } else if (f.crosses_at) {
      f.kind = ForecastKind::crossing;
      f.text = "at this rate the count crosses the licence around " + date_text(*f.crosses_at) + " (rising by " +
               weekly_text(per_week) + ")";
    } else {
      f.kind = ForecastKind::rising;
      f.text = "rising by " + weekly_text(per_week);
      if (licensed) f.text += "; at this rate the licence is not reached within ten years";
    }
    return f;
  }
  f.kind = ForecastKind::falling;
  f.text = "falling by " + weekly_text(per_week);
  // crosses_at is set only when a licence is known, so testing it first makes the dereference
  // valid.
  if (f.crosses_at && at_now > static_cast<double>(*licensed))
    f.text += "; at this rate the count is back within the licence around " + date_text(*f.crosses_at);
  else
    f.crosses_at.reset();
  return f;
}

}  // namespace tallywick::audit
