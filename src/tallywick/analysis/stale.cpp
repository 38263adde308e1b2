#include "tallywick/analysis/stale.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace tallywick::analysis {

namespace {

constexpr double kSecondsPerDay = 86400.0;

double current_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

long long age_in_days(long long epoch_seconds, double reference) {
  const double days = std::floor((reference - static_cast<double>(epoch_seconds)) / kSecondsPerDay);
  if (!(days > 0)) return 0;  // a future timestamp is 0 days old
  if (days >= static_cast<double>(std::numeric_limits<long long>::max())) {
    return std::numeric_limits<long long>::max();
  }
  return static_cast<long long>(days);
}

StaleIp without_timestamp(const IpRow& r) {
  return StaleIp{r.ip, r.repository_id, r.dns, r.netbios, r.os, 0, 0, false};
}

}  // namespace

std::optional<long long> days_since(long long epoch_seconds, std::optional<double> now) {
  if (epoch_seconds == 0) return std::nullopt;
  return age_in_days(epoch_seconds, now ? *now : current_time());
}

std::vector<StaleIp> stale_ips(const std::vector<IpRow>& rows, long long min_days, std::optional<double> now,
                               bool include_no_timestamp) {
  const long long cutoff = std::max(min_days, 0LL);
  // One reference time for the whole list, so every row is aged against the same instant.
  const double reference = now ? *now : current_time();

  std::vector<StaleIp> stale;
  std::vector<StaleIp> untimed;
  for (const IpRow& r : rows) {
    if (r.last_seen == 0) {
      if (include_no_timestamp) untimed.push_back(without_timestamp(r));
      continue;
    }
    const long long age = age_in_days(r.last_seen, reference);
    if (age >= cutoff) stale.push_back(StaleIp{r.ip, r.repository_id, r.dns, r.netbios, r.os, r.last_seen, age, true});
  }
  std::stable_sort(stale.begin(), stale.end(),
                   [](const StaleIp& a, const StaleIp& b) { return a.days_stale > b.days_stale; });
  // Rows without a timestamp rank below every timestamped row, in input order.
  stale.insert(stale.end(), std::make_move_iterator(untimed.begin()), std::make_move_iterator(untimed.end()));
  return stale;
}

std::vector<StaleIp> no_timestamp_ips(const std::vector<IpRow>& rows) {
  std::vector<StaleIp> out;
  for (const IpRow& r : rows) {
    if (r.last_seen == 0) out.push_back(without_timestamp(r));
  }
  return out;
}

json to_json(const StaleIp& s) {
  return {{"ip", s.ip},
          {"repository_id", s.repository_id},
          {"dns", s.dns},
          {"netbios", s.netbios},
          {"os", s.os},
          {"last_seen", s.last_seen},
          {"days_stale", s.days_stale},
          {"has_timestamp", s.has_timestamp}};
}

}  // namespace tallywick::analysis
