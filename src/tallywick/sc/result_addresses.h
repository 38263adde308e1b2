#pragma once
// Reading what each stored scan result holds, for the reclaim plan, the
// breakdown and the arrivals. One paged enumeration per result; a result that
// fails is reported, not fatal.
#include <optional>
#include <string>
#include <vector>

#include "tallywick/sc/address_set.h"
#include "tallywick/sc/client.h"
#include "tallywick/sc/records.h"

namespace tallywick::sc {

// A result holding more addresses than this is not read to the end and counts
// as unreadable: a partial set would make the figures wrong, not just loose.
inline constexpr long long kMaxAddressesPerResult = 1000000;

// For each result, in the order given: the IP addresses it holds, kept
// compact as each page arrives, or the text of the error that stopped the
// reading (an ScError, or a reply of the wrong shape). Sends one enumeration
// per result, up to `concurrency` side by side; the answer does not depend on
// it. A reading with more distinct addresses than the listing says the run
// scanned is not that result's data (a server that ignored the result's id
// answers with its cumulative data) and counts as unreadable.
std::vector<HeldAddresses> read_result_addresses(TenableScClient& client, const std::vector<ScanResultRow>& results,
                                                 int concurrency);

// Every stored result as the server lists it, and what each holds, in the
// same order.
struct StoredResults {
  std::vector<ScanResultRow> results;
  std::vector<HeldAddresses> held;
};

// Lists the stored results and reads their addresses (read_result_addresses).
StoredResults read_stored_results(TenableScClient& client, int concurrency);

// The reason a reading cannot be the result's own, or nothing when it can be:
// more distinct addresses than `scanned_ips`, where that is stated (above 0).
std::optional<std::string> implausible_reading(long long distinct, long long scanned_ips);
std::optional<std::string> implausible_reading(const std::vector<std::string>& ips, long long scanned_ips);

}  // namespace tallywick::sc
