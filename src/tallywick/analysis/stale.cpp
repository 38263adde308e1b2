#include "tallywick/analysis/stale.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tallywick/analysis/prefetch.h"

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

struct Aged {
  long long days;
  std::uint32_t row;
};

// Stable, largest age first. Ages usually span a few hundred days, so a counting
// sort does it in two linear passes; a wide spread falls back on a merge sort.
void sort_oldest_first(std::vector<Aged>& items) {
  if (items.size() < 2) return;
  const auto [lo, hi] = std::minmax_element(items.begin(), items.end(),
                                            [](const Aged& a, const Aged& b) { return a.days < b.days; });
  const long long oldest = hi->days;
  const auto span = static_cast<unsigned long long>(oldest) - static_cast<unsigned long long>(lo->days);
  if (span > 4 * items.size() + 1024) {
    std::stable_sort(items.begin(), items.end(), [](const Aged& a, const Aged& b) { return a.days > b.days; });
    return;
  }
  std::vector<std::uint32_t> starts(static_cast<std::size_t>(span) + 2, 0);
  for (const Aged& a : items) ++starts[static_cast<std::size_t>(oldest - a.days) + 1];
  for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
  std::vector<Aged> sorted(items.size());
  for (const Aged& a : items) sorted[starts[static_cast<std::size_t>(oldest - a.days)]++] = a;
  items.swap(sorted);
}

StaleIp without_timestamp(const IpRow& r) {
  return StaleIp{r.ip, r.repository_id, r.dns, r.netbios, r.os, 0, 0, false};
}

}  // namespace

std::optional<long long> days_since(long long epoch_seconds, std::optional<double> now) {
  if (epoch_seconds == 0) return std::nullopt;
  return age_in_days(epoch_seconds, now ? *now : current_time());
}

std::vector<StaleIp> stale_ips(const std::vector<IpRow>& rows, long long min_days, std::optional<double> now) {
  const long long cutoff = std::max(min_days, 0LL);
  // One reference time for the whole list, so every row is aged against the same instant.
  const double reference = now ? *now : current_time();

  // Sort small (age, row) pairs rather than the records, then build each record once.
  std::vector<Aged> hits;
  hits.reserve(rows.size());  // capacity that is never touched costs no memory
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + detail::kPrefetchAhead < rows.size()) __builtin_prefetch(&rows[i + detail::kPrefetchAhead].last_seen);
    const IpRow& r = rows[i];
    if (r.last_seen == 0) continue;
    const long long age = age_in_days(r.last_seen, reference);
    if (age >= cutoff) hits.push_back(Aged{age, static_cast<std::uint32_t>(i)});
  }
  sort_oldest_first(hits);

  std::vector<StaleIp> out;
  out.reserve(hits.size());
  for (std::size_t k = 0; k < hits.size(); ++k) {
    // Sorted order jumps around the rows; fetch the rows a little ahead.
    if (k + detail::kPrefetchAhead < hits.size()) detail::prefetch_row(rows[hits[k + detail::kPrefetchAhead].row]);
    if (k + detail::kPrefetchAhead / 2 < hits.size()) {
      detail::prefetch_texts(rows[hits[k + detail::kPrefetchAhead / 2].row]);
    }
    const IpRow& r = rows[hits[k].row];
    out.emplace_back(r.ip, r.repository_id, r.dns, r.netbios, r.os, r.last_seen, hits[k].days, true);
  }
  return out;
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
