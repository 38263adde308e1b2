#pragma once
// The licence facts beside the counted IPs: what the licence page, the
// reclaim plan and the dashboard's figures are read from.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/sc/client.h"
#include "tallywick/sc/records.h"

namespace tallywick::sc {

// A count as a whole, non-negative number: a JSON number without fraction or
// a decimal text (blanks around it allowed); nothing for anything else.
std::optional<long long> whole_count(const ordered_json& v);
std::optional<long long> whole_count(const json& v);

// What GET status says of the licence. Older servers state the licensed IPs
// only here, and `activeIPs` is the server's own count of what it charges.
struct ServerStatus {
  bool read = false;           // the status record was read
  std::string error;           // why it was not
  ordered_json licensed_ips;   // `licensedIPs` as given, null when absent
  ordered_json license_status; // `licenseStatus` as given, null when absent
  std::optional<long long> active_ips;  // `activeIPs` as a whole number
};

// One repository whose count failed.
struct CountFailure {
  long long repo_id = 0;
  std::string repo_name;
  std::string error;
  ServerWords words;  // what the server said with the error
};

struct LicenseCounts {
  LicenseFacts facts;
  ServerStatus status;
  // The licensed IPs used: the system record's when it states a whole number,
  // else the status record's when that does; otherwise whatever either gave.
  // In the pages' JSON type: the figures are weighed and shown from it.
  json licensed_ips;
  std::string licensed_source;  // "system", "status", or "" when neither gave anything
  long long counted = 0;   // counted IPs of every repository whose count succeeded
  std::size_t repo_n = 0;  // repositories listed, failed counts included
  std::vector<CountFailure> failed;  // in the listing's order

  // A sum with a failed count is only a lower bound.
  bool complete() const { return failed.empty(); }
};

// GET status read into a ServerStatus; never throws: a failure is its `error`.
ServerStatus read_server_status(TenableScClient& client);

// license_info, status, list_repositories, then one count per repository, up
// to `concurrency` at a time. A failed count adds nothing and is named in
// `failed`; an unreadable status is noted. An ScError of license_info or
// list_repositories goes to the caller.
LicenseCounts read_license_counts(TenableScClient& client, int concurrency);

}  // namespace tallywick::sc
