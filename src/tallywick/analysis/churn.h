#pragma once
// Hostnames spread over several IPs within one repository (DHCP churn).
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

  long long license_impact() const { return ip_count; }
};

std::vector<ChurnGroup> churn_groups(const std::vector<IpRow>& rows, long long min_ips_per_host = 2);

json to_json(const ChurnGroup& g);  // includes license_impact

}  // namespace tallywick::analysis
