/*
 * Reads the addresses each scan result holds, one result after another, and gives one entry per id
 * in the order of `ids`. A read that fails leaves its entry with an error and no addresses, and
 * the loop goes on.
 */
#include "tallywick/pages/reclaim_fetch.h"

#include <string>

namespace tallywick::ui {

std::vector<scans::ResultAddresses> read_result_addresses(TenableScClient& client, const std::vector<long long>& ids) {
  std::vector<scans::ResultAddresses> out;
  out.reserve(ids.size());
  for (long long id : ids) {
    scans::ResultAddresses held;
    try {
      auto seq = client.list_ips_in_scan_result(id, 1000, kMaxAddressesPerResult);
      while (auto row = seq.next()) held.ips.push_back(std::move(row->ip));
      // Reaching the cap counts as not read, since the listing may have been cut there; the
      // partial list is dropped.
      if (static_cast<long long>(held.ips.size()) >= kMaxAddressesPerResult) {
        held.ips.clear();
        held.error = "holds more than " + std::to_string(kMaxAddressesPerResult) + " addresses; not read to the end";
      } else {
        held.read = true;
      }
    } catch (const ScError& e) {
      held.ips.clear();
      held.error = e.what();
    } catch (const ScReplyError& e) {
      // One odd reply spoils one result's figures, not the whole plan.
      held.ips.clear();
      held.error = e.what();
    }
    out.push_back(std::move(held));
  }
  return out;
}

}  // namespace tallywick::ui
