#pragma once
// Reading what each stored scan result holds, for the reclaim plan, the
// breakdown and the arrivals. One paged enumeration per result; a result that
// fails is reported, not fatal.
#include <string>
#include <vector>

#include "tallywick/sc/address_set.h"
#include "tallywick/sc/client.h"
#include "tallywick/sc/records.h"

namespace tallywick::sc {


// A result holding more addresses than this is not read to the end and counts
// as unreadable: a partial set would make the figures wrong, not just loose.
inline constexpr long long kMaxAddressesPerResult = 1000000;

// For each id, in the order given: the IP addresses the result holds, kept
// compact as each page arrives, or the text of the error that stopped the
// reading (an ScError, or a reply of the wrong shape). Sends one enumeration
// per result, up to `concurrency` side by side; the answer does not depend on it.
std::vector<HeldAddresses> read_result_addresses(TenableScClient& client, const std::vector<long long>& ids,
                                                 int concurrency);

}  // namespace tallywick::sc
