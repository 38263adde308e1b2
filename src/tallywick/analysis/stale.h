#pragma once
// IPs whose last scan lies at least N days back, and IPs never scanned.
#include <optional>
#include <string>
#include <vector>

#include "tallywick/sc/records.h"

namespace tallywick::analysis {

// The day count a view of stale addresses starts from: the stale page, the
// breakdown and age-out alike.
inline constexpr long long kDefaultStaleDays = 60;

using nlohmann::json;

using sc::IpRow;

struct StaleIp {
  std::string ip;
  long long repository_id = 0;
  std::string dns;
  std::string netbios;
  std::string os;
  long long last_seen = 0;
  long long days_stale = 0;
  bool has_timestamp = true;
};

// Whole days from epoch_seconds to now (current time when absent); never below
// 0; nothing for a timestamp of 0.
std::optional<long long> days_since(long long epoch_seconds, std::optional<double> now = std::nullopt);

// Stale and never-scanned rows, gathered as rows arrive: only those rows are
// kept. Scans fed consecutive runs of rows and appended in order give what one
// scan fed every row gives; all of them must share one reference time.
class StaleScan {
 public:
  // `now` is the instant every row is aged against (the current time when absent).
  explicit StaleScan(long long min_days = 60, std::optional<double> now = std::nullopt);

  void add(const IpRow& r);
  void append(StaleScan&& later);

  double reference() const { return reference_; }
  // Whether add() would keep `r` as a stale row (not as an untimed one).
  bool is_stale(const IpRow& r) const;
  // Oldest first; equal ages keep the rows' order.
  std::vector<StaleIp> take_stale();
  // In the rows' order.
  std::vector<StaleIp> take_untimed() { return std::move(untimed_); }

 private:
  long long cutoff_;
  double reference_;
  std::vector<StaleIp> stale_;  // in the rows' order until taken
  std::vector<StaleIp> untimed_;
};

std::vector<StaleIp> stale_ips(const std::vector<IpRow>& rows, long long min_days = 60,
                               std::optional<double> now = std::nullopt);

std::vector<StaleIp> no_timestamp_ips(const std::vector<IpRow>& rows);

json to_json(const StaleIp& s);

}  // namespace tallywick::analysis
