#pragma once
// Command line of tallywick-sim.
#include <optional>
#include <string>

#include "estate.h"
#include "faults.h"

namespace sim {

struct Options {
  int port = 0;
  bool tls = false;
  std::string cert_out;
  EstateParams estate;
  std::optional<int64_t> licensed_ips;
  std::string access_key = "demo-access";
  std::string secret_key = "demo-secret";
  std::string limited_access_key, limited_secret_key;  // empty: no limited key
  FaultConfig faults;
  int bandwidth_mbit = 0;  // 0: no limit
  bool no_gzip = false;    // replies whole even when gzip is asked for
  int cache_replies_mb = 0;  // analysis replies kept for repeated queries; 0: none
};

std::string usage_text();

// Throws std::invalid_argument with a one-line reason for a malformed line.
// Sets `help` when -h/--help was given.
Options parse_options(int argc, char** argv, bool& help);

}  // namespace sim
