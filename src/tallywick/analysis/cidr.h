#pragma once
// Rows counted per IPv4 network of a chosen prefix length.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/sc/records.h"

namespace tallywick::analysis {

using nlohmann::json;

using sc::IpRow;

struct CidrBucket {
  std::string cidr;
  long long ip_count = 0;
  std::vector<std::string> sample_ips;
  std::vector<long long> sample_repository_ids;  // the repository of each sample's row
};

// Rows counted per network as they arrive: only a tally and the first few
// addresses of each network are kept. Scans fed consecutive runs of rows and
// appended in order give what one scan fed every row gives.
class CidrScan {
 public:
  // Throws std::invalid_argument("mask must be 1..32, got {mask}") for a mask outside 1..32.
  explicit CidrScan(int mask = 24, const std::optional<std::string>& within = std::nullopt);
  CidrScan(CidrScan&&) noexcept;
  CidrScan& operator=(CidrScan&&) noexcept;
  ~CidrScan();

  void add(const IpRow& r);
  // Counts the rows `later` was fed after those this scan was fed; `later` is
  // spent. Both must count at the same mask within the same network.
  void append(CidrScan&& later);

  // The `limit` largest networks; equal counts keep the order they were met in.
  std::vector<CidrBucket> buckets(long long limit) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Throws std::invalid_argument("mask must be 1..32, got {mask}") for a mask outside 1..32.
std::vector<CidrBucket> cidr_breakdown(const std::vector<IpRow>& rows, int mask = 24, long long limit = 50,
                                       const std::optional<std::string>& within = std::nullopt);

// The prefix length cidr_breakdown counts at for `mask` and `within`: finer
// than `mask` when `within` names a network no wider than it.
int counting_prefix(int mask, const std::optional<std::string>& within);

// The network `within` restricts the count to, as "10.1.2.0/24" (the text the
// server's "ip" filter takes); nothing when it restricts nothing (unreadable, /0).
std::optional<std::string> within_network(const std::optional<std::string>& within);

json to_json(const CidrBucket& b);

}  // namespace tallywick::analysis
