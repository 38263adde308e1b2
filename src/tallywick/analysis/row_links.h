#pragma once
// Ties the analyses' results back to the rows they came from, so a page can
// link an address to its repository and point out a host's latest address.
#include <string>
#include <vector>

#include "tallywick/analysis/churn.h"
#include "tallywick/analysis/cidr.h"
#include "tallywick/sc/records.h"

namespace tallywick::analysis {

using sc::IpRow;

// For each group, in order: the member address whose row was scanned most
// recently (the largest non-zero last_seen; the earlier row on a tie), or
// empty when no member row has a scan time. `groups` come from churn_groups
// over the same rows.
std::vector<std::string> latest_addresses(const std::vector<IpRow>& rows, const std::vector<ChurnGroup>& groups);

// For each bucket, the repository of each of its sample addresses, in the
// samples' order. `buckets` come from cidr_breakdown over the same rows: a
// bucket's samples are the first rows of its network, so the k-th sample of
// an address is the k-th row holding that address.
std::vector<std::vector<long long>> sample_repositories(const std::vector<IpRow>& rows,
                                                        const std::vector<CidrBucket>& buckets);

}  // namespace tallywick::analysis
