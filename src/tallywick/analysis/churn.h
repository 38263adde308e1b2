#pragma once
// Hostnames spread over several IPs within one repository (DHCP churn).
#include <memory>
#include <string>
#include <vector>

#include "tallywick/sc/records.h"

namespace tallywick::analysis {

using nlohmann::json;

using sc::IpRow;

struct ChurnGroup {
  std::string hostname;
  long long ip_count = 0;
  std::vector<std::string> ips;
  long long first_seen = 0;
  long long last_seen = 0;
  long long repository_id = 0;
  // The member address whose row was scanned most recently (the earlier row
  // on a tie); empty when no member row has a scan time.
  std::string latest_ip;

  long long license_impact() const { return ip_count; }
};

// Rows grouped by (repository, host name) as they arrive: each named row
// leaves its address and its group's tally, and nothing else of it is kept.
// Scans fed consecutive runs of rows and appended in order give what one scan
// fed every row gives.
class ChurnScan {
 public:
  // `expected_rows` reserves room for that many hosts (memory taken only as filled).
  explicit ChurnScan(std::size_t expected_rows = 0);
  ChurnScan(ChurnScan&&) noexcept;
  ChurnScan& operator=(ChurnScan&&) noexcept;
  ~ChurnScan();

  void add(const IpRow& r);
  // Adds the rows `later` was fed after those this scan was fed; `later` is spent.
  void append(ChurnScan&& later);

  // The hosts on at least `min_ips_per_host` distinct addresses, most
  // addresses first; equal counts keep the order of first appearance.
  std::vector<ChurnGroup> groups(long long min_ips_per_host = 2) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::vector<ChurnGroup> churn_groups(const std::vector<IpRow>& rows, long long min_ips_per_host = 2);

json to_json(const ChurnGroup& g);  // includes license_impact

}  // namespace tallywick::analysis
