#include "tallywick/sc/result_addresses.h"

#include <string>

#include "tallywick/progress.h"
#include "tallywick/sc/fanout.h"

namespace tallywick::sc {

std::vector<ResultAddresses> read_result_addresses(TenableScClient& client, const std::vector<long long>& ids,
                                                          int concurrency) {
  std::vector<ResultAddresses> out(ids.size());
  ViewProgress* view = ViewProgress::current();
  if (view)
    view->begin_phase("Reading the addresses each scan result holds", "scan result", "scan results",
                      static_cast<long long>(ids.size()));
  fan_out(client, ids.size(), concurrency, [&](std::size_t i, TenableScClient& c) {
    const long long id = ids[i];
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
    if (view) view->part_done();
  });
  throw_if_cancelled();
  return out;
}

}  // namespace tallywick::sc
