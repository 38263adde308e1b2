/*
 * Ages rows in whole days against one fixed instant and keeps two groups: rows at or past a
 * cutoff, and rows whose timestamp is 0. add() files a row under one of them or drops it, append()
 * joins a later scan's lists onto the end, and take_stale() empties the stale list and orders it
 * by age. stale_ips and no_timestamp_ips run such a scan over a whole vector, handing add() just
 * the rows of the kind they return.
 */
#include "tallywick/analysis/stale.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>


namespace tallywick::analysis {

namespace {

constexpr double kSecondsPerDay = 86400.0;

double current_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

long long age_in_days(long long epoch_seconds, double reference) {
  // Rounds down, so a row one second short of 60 days is 59 days old and misses a cutoff of 60.
  const double days = std::floor((reference - static_cast<double>(epoch_seconds)) / kSecondsPerDay);
  if (!(days > 0)) return 0;  // a future timestamp is 0 days old
  // Casting a double outside the range of long long is undefined, so larger ages are clamped
  // first.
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
  // Keeps the count table in proportion to the input: 1000 items allow a span of up to 5024 days.
  if (span > 4 * items.size() + 1024) {
    std::stable_sort(items.begin(), items.end(), [](const Aged& a, const Aged& b) { return a.days > b.days; });
    return;
  }
  // Counts go one slot up, so the running sums turn starts[k] into the first output index for
  // items k days younger than the oldest. Ages 90, 60, 90 give starts[0] = 0 and starts[30] = 2:
  // the 90s land at 0 and 1, the 60 at 2.
  std::vector<std::uint32_t> starts(static_cast<std::size_t>(span) + 2, 0);
  for (const Aged& a : items) ++starts[static_cast<std::size_t>(oldest - a.days) + 1];
  for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
  std::vector<Aged> sorted(items.size());
  // Reading the items in order and advancing the slot after each write is what keeps equal ages
  // stable.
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

// A negative cutoff becomes 0, which makes every row with a timestamp stale. The clock is read
// once here, so rows added later are still aged against the same instant.
StaleScan::StaleScan(long long min_days, std::optional<double> now)
    : cutoff_(std::max(min_days, 0LL)), reference_(now ? *now : current_time()) {}

void StaleScan::add(const IpRow& r) {
  if (r.last_seen == 0) {
    untimed_.push_back(without_timestamp(r));
    return;
  }
  const long long age = age_in_days(r.last_seen, reference_);
  if (age >= cutoff_) stale_.emplace_back(r.ip, r.repository_id, r.dns, r.netbios, r.os, r.last_seen, age, true);
}

bool StaleScan::is_stale(const IpRow& r) const {
  // Same test as in add(); the two have to change together.
  return r.last_seen != 0 && age_in_days(r.last_seen, reference_) >= cutoff_;
}

void StaleScan::append(StaleScan&& later) {
  auto join = [](std::vector<StaleIp>& to, std::vector<StaleIp>& from) {
    if (to.empty()) {
      to.swap(from);
      return;
    }
    std::move(from.begin(), from.end(), std::back_inserter(to));
    // Moving the elements leaves empty shells in the source; the swap drops them and frees their
    // storage.
    std::vector<StaleIp>().swap(from);
  };
  join(stale_, later.stale_);
  join(untimed_, later.untimed_);
}

std::vector<StaleIp> StaleScan::take_stale() {
  // Sort small (age, position) pairs rather than the records, then move each record once.
  std::vector<Aged> order;
  order.reserve(stale_.size());
  for (std::size_t i = 0; i < stale_.size(); ++i)
    order.push_back(Aged{stale_[i].days_stale, static_cast<std::uint32_t>(i)});
  sort_oldest_first(order);
  std::vector<StaleIp> out;
  out.reserve(stale_.size());
  for (const Aged& a : order) out.push_back(std::move(stale_[a.row]));
  // The records have been moved from by now, so the list is cleared and a second call returns
  // nothing.
  std::vector<StaleIp>().swap(stale_);
  return out;
}

std::vector<StaleIp> stale_ips(const std::vector<IpRow>& rows, long long min_days, std::optional<double> now) {
  // One reference time for the whole list, so every row is aged against the same instant.
  StaleScan scan(min_days, now);
  for (const IpRow& r : rows)
    if (r.last_seen != 0) scan.add(r);
  return scan.take_stale();
}

std::vector<StaleIp> no_timestamp_ips(const std::vector<IpRow>& rows) {
  StaleScan scan;
  for (const IpRow& r : rows)
    if (r.last_seen == 0) scan.add(r);
  return scan.take_untimed();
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
