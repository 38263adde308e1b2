#include "tallywick/sc/result_addresses.h"

#include <string>

#include "tallywick/progress.h"
#include "tallywick/sc/fanout.h"

namespace tallywick::sc {

std::vector<HeldAddresses> read_result_addresses(TenableScClient& client, const std::vector<long long>& ids,
                                                 int concurrency) {
  std::vector<HeldAddresses> out(ids.size());
  ViewProgress* view = ViewProgress::current();
  if (view)
    view->begin_phase("Reading the addresses each scan result holds", "scan result", "scan results",
                      static_cast<long long>(ids.size()));
  fan_out(client, ids.size(), concurrency, [&](std::size_t i, TenableScClient& c) {
    const long long id = ids[i];
    HeldAddresses& held = out[i];
    auto drop = [&](std::string why) {
      held = HeldAddresses{};
      held.error = std::move(why);
    };
    try {
      auto seq = c.list_ips_in_scan_result(id, 1000, kMaxAddressesPerResult);
      long long rows = 0;
      while (true) {
        if (rows % 1000 == 0) throw_if_cancelled();
        auto row = seq.next();
        if (!row) break;
        held.add(row->ip);
        ++rows;
        if (view) view->add_rows(1);
      }
      if (rows >= kMaxAddressesPerResult) {
        drop("holds more than " + std::to_string(kMaxAddressesPerResult) + " addresses; not read to the end");
      } else {
        held.settle();
        held.read = true;
      }
    } catch (const ScError& e) {
      drop(e.what());
    } catch (const ScReplyError& e) {
      // One odd reply spoils one result's figures, not the whole plan.
      drop(e.what());
    }
    if (view) view->part_done();
  });
  throw_if_cancelled();
  return out;
}

}  // namespace tallywick::sc
