#pragma once
// What each recent scan result brought: the addresses it holds that no stored
// result finished before it holds. Pure: the caller reads what each result
// holds. An address counts once per repository, as the counted IPs do.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/sc/address_set.h"
#include "tallywick/sc/records.h"

namespace tallywick::scans {

using nlohmann::json;

using sc::HeldAddresses;
using sc::ResultAddresses;
using sc::ScanResultRow;

struct Arrival {
  long long result_id = 0;
  std::string name;       // the result's own name
  std::string scan_name;  // its scan's name, else its own
  std::string repository;
  long long finished = 0;
  long long held = 0;           // distinct addresses it holds
  long long new_addresses = 0;  // of those, held by no result finished before it
  // An earlier run of its own scan, into the same repository, is stored and
  // was read: `new_addresses` is what this run added. Otherwise (a scan's
  // oldest stored run, an import, a result without a scan) runs no longer
  // stored may have held them too, and the figure is only an upper bound.
  bool exact = false;
};

struct UnreadArrival {
  long long result_id = 0;
  std::string scan_name;
  long long finished = 0;
  std::string error;
  sc::ServerWords words;  // what the server said with the error
};

struct Arrivals {
  std::vector<Arrival> recent;        // finished at or after `since`, largest new_addresses first
  std::vector<UnreadArrival> unread;  // every result that could not be read, in listing order
  // An unread result that finished before a recent one may hold some of its
  // addresses: its figures are then upper bounds.
  bool upper_bounds = false;
  long long results_examined = 0;
  long long exact_sum = 0;  // new addresses of the recent results with a baseline
  long long upper_sum = 0;  // and of those without one: at most this many
};

// When a result finished: its finish time, else the end of its import; 0 when neither is known.
long long finished_at(const ScanResultRow& r);

// `held[i]` is what `results[i]` holds. Results finished at the same second
// are not before one another; a result without a finish time is before none.
// One pass over every held address, whatever the number of results.
Arrivals recent_arrivals(const std::vector<ScanResultRow>& results, const std::vector<HeldAddresses>& held,
                         long long since);
// The same from the addresses as the server answered them.
Arrivals recent_arrivals(const std::vector<ScanResultRow>& results, const std::vector<ResultAddresses>& held,
                         long long since);

}  // namespace tallywick::scans
