#pragma once
// Small builders for IP rows used across the analysis tests.
#include <string>

#include "tallywick/sc/records.h"

namespace twtest {

inline tallywick::sc::IpRow ip_row(std::string ip, long long repo = 1, long long last_seen = 0, std::string dns = "",
                               std::string netbios = "", std::string os = "") {
  tallywick::sc::IpRow r;
  r.ip = std::move(ip);
  r.repository_id = repo;
  r.last_seen = last_seen;
  r.dns = std::move(dns);
  r.netbios = std::move(netbios);
  r.os = std::move(os);
  return r;
}

}  // namespace twtest
