#pragma once
// Why the server counts what it counts: every counted address (a repository
// and an IP, as the counted IPs are summed) in exactly one cause, the first
// that applies, in this order:
//   1. freed by deleting the reclaim plan's candidates together;
//   2. not scanned for `stale_days` days or more;
//   3. an older address of a hostname that also holds a newer one;
//   4. outside every scan zone's ranges;
//   5. held by no stored scan result;
//   6. the rest.
// Pure: each cause is decided by the same analysis its own page runs.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/scans/reclaim_plan.h"
#include "tallywick/sc/records.h"

namespace tallywick::scans {

using sc::IpRow;
using sc::ScanZone;

enum class Cause { reclaim = 0, stale, churn, outside_zones, no_result, current };
inline constexpr std::size_t kCauseCount = 6;

// A zone range that is not read as IPv4, so no address can be placed outside it.
struct UnreadZoneRange {
  long long zone_id = 0;
  std::string zone_name;
  std::string range;
};

struct BreakdownAddress {
  long long repository_id = 0;
  std::string ip;
};

struct Breakdown {
  std::array<long long, kCauseCount> counts{};
  long long addresses = 0;             // distinct (repository, IP) among the rows
  long long freed_not_in_rows = 0;     // the plan frees these, but no row holds them
  bool zones_applied = false;          // some zone has a range read as IPv4
  std::vector<UnreadZoneRange> unread_ranges;
  long long not_ipv4 = 0;              // addresses no zone test can place (left to later causes)
  // Every address with its cause, in the order of the rows' first appearance.
  std::vector<BreakdownAddress> listed;
  std::vector<Cause> cause_of;         // one per `listed`

  long long count(Cause c) const { return counts[static_cast<std::size_t>(c)]; }
};

struct BreakdownInput {
  const std::vector<IpRow>& rows;
  long long stale_days = 90;
  std::optional<double> now;  // current time when absent
  // The stored results, what each holds (read_result_addresses) and the plan made of them.
  const std::vector<ScanResultRow>& results;
  const std::vector<ResultAddresses>& held;
  const ReclaimPlan& plan;
  const std::vector<ScanZone>& zones;
};

// Throws std::invalid_argument when `results` and `held` differ in length.
Breakdown break_down(const BreakdownInput& in);

// The name used in the CSV and query ("reclaim", "stale", ...).
const char* cause_key(Cause c);
std::optional<Cause> cause_from_key(std::string_view key);

}  // namespace tallywick::scans
