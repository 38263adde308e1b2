#pragma once
// The licence facts beside the counted IPs: what the licence page, the
// reclaim plan and the dashboard's figures are read from.
#include <cstddef>

#include "tallywick/sc/client.h"
#include "tallywick/sc/records.h"

namespace tallywick::sc {

struct LicenceCounts {
  LicenseFacts facts;
  long long counted = 0;   // counted IPs of every repository whose count succeeded
  std::size_t repo_n = 0;  // repositories listed, failed counts included
};

// license_info, list_repositories, then one count per repository, up to
// `concurrency` at a time; a failed count adds nothing. An ScError of the
// first two goes to the caller.
LicenceCounts read_licence_counts(TenableScClient& client, int concurrency);

}  // namespace tallywick::sc
