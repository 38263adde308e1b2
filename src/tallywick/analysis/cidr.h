#pragma once
// Rows counted per IPv4 network of a chosen prefix length.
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
};

// Throws std::invalid_argument("mask must be 1..32, got {mask}") for a mask outside 1..32.
std::vector<CidrBucket> cidr_breakdown(const std::vector<IpRow>& rows, int mask = 24, long long limit = 50,
                                       const std::optional<std::string>& within = std::nullopt);

// The prefix length cidr_breakdown counts at for `mask` and `within`: finer
// than `mask` when `within` names a network no wider than it.
int counting_prefix(int mask, const std::optional<std::string>& within);

json to_json(const CidrBucket& b);

}  // namespace tallywick::analysis
