#include "tallywick/sc/result_addresses.h"

#include <string>
#include <string_view>
#include <unordered_set>

#include "tallywick/progress.h"
#include "tallywick/sc/fanout.h"

namespace tallywick::sc {

std::optional<std::string> implausible_reading(const std::vector<std::string>& ips, long long scanned_ips) {
  if (scanned_ips <= 0 || static_cast<long long>(ips.size()) <= scanned_ips) return std::nullopt;
  std::unordered_set<std::string_view> distinct(ips.begin(), ips.end());
  const auto n = static_cast<long long>(distinct.size());
  if (n <= scanned_ips) return std::nullopt;
  return "the server answered this per-result query with more addresses than the run scanned: " + std::to_string(n) +
         " of " + std::to_string(scanned_ips);
}

std::vector<ResultAddresses> read_result_addresses(TenableScClient& client, const std::vector<ScanResultRow>& results,
                                                   int concurrency) {
  std::vector<ResultAddresses> out(results.size());
  ViewProgress* view = ViewProgress::current();
  if (view)
    view->begin_phase("Reading the addresses each scan result holds", "scan result", "scan results",
                      static_cast<long long>(results.size()));
  fan_out(client, results.size(), concurrency, [&](std::size_t i, TenableScClient& c) {
    const long long id = results[i].id;
    ResultAddresses& held = out[i];
    try {
      auto seq = c.list_ips_in_scan_result(id, 1000, kMaxAddressesPerResult);
      while (true) {
        if (held.ips.size() % 1000 == 0) throw_if_cancelled();
        auto row = seq.next();
        if (!row) break;
        held.ips.push_back(std::move(row->ip));
        if (view) view->add_rows(1);
      }
      if (static_cast<long long>(held.ips.size()) >= kMaxAddressesPerResult) {
        held.ips.clear();
        held.error = "holds more than " + std::to_string(kMaxAddressesPerResult) + " addresses; not read to the end";
      } else if (auto why = implausible_reading(held.ips, results[i].scanned_ips)) {
        held.ips.clear();
        held.error = std::move(*why);
      } else {
        held.read = true;
      }
    } catch (const ScError& e) {
      held.ips.clear();
      held.error = e.what();
      held.words = e.server_words();
    } catch (const ScReplyError& e) {
      // One odd reply spoils one result's figures, not the whole plan.
      held.ips.clear();
      held.error = e.what();
    }
    if (view) view->part_done();
  });
  throw_if_cancelled();
  return out;
}

}  // namespace tallywick::sc
