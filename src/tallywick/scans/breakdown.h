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
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tallywick/analysis/host_names.h"
#include "tallywick/analysis/stale.h"
#include "tallywick/scans/reclaim_plan.h"
#include "tallywick/sc/address_set.h"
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

// What the breakdown needs of the rows, taken as they arrive: each
// (repository, address) once, in order of first appearance, kept as a
// number where the address is IPv4; whether a row of it is stale, as the
// stale page decides; and whether it is an older address of its host name,
// as the churn page groups them (names interned, each group's latest row
// tracked, no address kept as text). Some 12 bytes a row and 40 a name,
// where the rows themselves take hundreds. Feeds of consecutive runs of rows
// appended in order give what one feed of every row gives; all of them must
// share one reference time.
class BreakdownRows {
 public:
  explicit BreakdownRows(long long stale_days = 90, std::optional<double> now = std::nullopt,
                         std::size_t expected_rows = 0);
  void add(const IpRow& r);
  // Adds the rows `later` was fed after those this one was fed; `later` is spent.
  void append(BreakdownRows&& later);
  double reference() const { return stale_.reference(); }
  long long rows() const { return rows_; }

  // Every row is in: the addresses are made distinct and the host-name
  // groups decided, and what only served that is let go.
  void settle();
  bool settled() const { return settled_; }

  std::size_t size() const { return listed_.size(); }
  BreakdownAddress address(std::size_t i) const;
  // The position of (repository, address) among the distinct ones, if a row holds it.
  std::optional<std::uint32_t> find(long long repo, std::uint32_t ipv4) const;
  std::optional<std::uint32_t> find(long long repo, std::string_view ip) const;
  bool stale(std::size_t i) const { return flags_[i] & kStale; }
  bool churn(std::size_t i) const { return flags_[i] & kChurn; }
  // The address as IPv4, if it is one.
  std::optional<std::uint32_t> ipv4(std::size_t i) const;

 private:
  static constexpr std::uint8_t kStale = 1, kChurn = 2;
  std::uint64_t key_of(long long repo, std::string_view ip);
  std::optional<std::uint32_t> position(std::uint64_t key) const;

  analysis::StaleScan stale_;
  // One per row until settled: the repository and IPv4 number, or (top bit)
  // the index of a text entry; bit 62 marks a stale row, bit 61 (set when
  // settling) an older address of its host name.
  std::vector<std::uint64_t> keys_;
  // Until settled: each row's host name (HostNames::kNone without one), and
  // per name the row scanned last (the earlier one on a tie) and its time.
  analysis::HostNames names_;
  std::vector<std::uint32_t> row_name_;
  std::vector<std::uint32_t> latest_row_;
  std::vector<long long> latest_seen_;
  std::string folded_;  // scratch
  std::vector<BreakdownAddress> texts_;  // addresses kept as text, each once
  std::unordered_map<std::string, std::uint32_t> text_index_;  // "repository/address" -> texts_
  long long rows_ = 0;
  std::vector<std::uint64_t> listed_;    // settled: the distinct keys, in order of first appearance
  std::vector<std::uint8_t> flags_;      // settled: per distinct address
  std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted_;  // settled: key -> position
  bool settled_ = false;
};

struct Breakdown {
  std::array<long long, kCauseCount> counts{};
  long long addresses = 0;             // distinct (repository, IP) among the rows
  long long freed_not_in_rows = 0;     // the plan frees these, but no row holds them
  bool zones_applied = false;          // some zone has a range read as IPv4
  std::vector<UnreadZoneRange> unread_ranges;
  long long not_ipv4 = 0;              // addresses no zone test can place (left to later causes)
  // One per address of the rows, in the order of their first appearance.
  std::vector<Cause> cause_of;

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

// From the rows fed and settled (`rows`, whose address(i) the causes follow)
// and what each stored result holds. Throws std::invalid_argument when
// `results` and `held` differ in length, or the rows are not settled.
Breakdown break_down(const BreakdownRows& rows, const std::vector<ScanResultRow>& results,
                     const std::vector<HeldAddresses>& held, const ReclaimPlan& plan,
                     const std::vector<ScanZone>& zones);
// The same over the index the plan was made with: nothing held is read twice.
Breakdown break_down(const BreakdownRows& rows, const std::vector<ScanResultRow>& results, const HeldIndex& index,
                     const ReclaimPlan& plan, const std::vector<ScanZone>& zones);

// The same from every row and the addresses as the server answered them;
// `rows_out` receives the settled rows the causes follow.
Breakdown break_down(const BreakdownInput& in, BreakdownRows* rows_out = nullptr);

// The name used in the CSV and query ("reclaim", "stale", ...).
const char* cause_key(Cause c);
std::optional<Cause> cause_from_key(std::string_view key);

}  // namespace tallywick::scans
