#pragma once
// Where the counted IPs are heading: a least-squares line through the trend's
// recent complete readings, and the day it crosses the licence.
#include <cstddef>
#include <optional>
#include <string>

#include "tallywick/audit/license_trend.h"

namespace tallywick::audit {

inline constexpr long long kForecastWindowDays = 90;
inline constexpr std::size_t kForecastMinReadings = 3;
inline constexpr long long kForecastMinDays = 7;

enum class ForecastKind {
  none,      // too little to go on: nothing is said
  crossing,  // rising, below the licence now: crosses it around `crosses_at`
  past,      // rising and already at or over the licence by the line
  rising,    // rising, no licence to weigh it against (or not within ten years)
  falling,   // falling; `crosses_at` when it comes back within the licence
  steady,    // less than one address a week either way
};

struct Forecast {
  ForecastKind kind = ForecastKind::none;
  std::size_t readings = 0;    // complete readings the line goes through
  long long first_ts = 0;      // the first and last of them
  long long last_ts = 0;
  double per_day = 0;          // slope, addresses a day
  double at_first = 0;         // the line's value at first_ts and last_ts
  double at_last = 0;
  std::optional<long long> licensed;    // the licence weighed against
  std::optional<long long> crosses_at;  // Unix seconds
  std::string text;                     // the sentence the pages and the check print; empty for none
  std::string basis;                    // "from 14 readings over 63 days"

  bool said() const { return kind != ForecastKind::none; }
  long long days() const { return (last_ts - first_ts) / 86400; }
};

// The line through the complete readings of the `kForecastWindowDays` before
// `now` (incomplete ones are lower bounds and left out), when there are at
// least `kForecastMinReadings` over at least `kForecastMinDays`. The licence is
// `licensed` when given, else the newest reading's own number.
Forecast license_forecast(const Trend& trend, long long now, std::optional<long long> licensed);

}  // namespace tallywick::audit
