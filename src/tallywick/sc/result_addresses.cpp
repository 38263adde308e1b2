/*
 * Runs one paged enumeration per stored result and turns each into a slot that is either marked
 * read or carries an error. Each task writes only the slot at its own index, so the output lines
 * up with the input whatever order the tasks finish in. Rows stream into the slot, which is
 * settled and then checked against the row limit and the listing's count. An unreachable server is
 * rethrown instead of being stored in a slot.
 */
#include "tallywick/sc/result_addresses.h"

#include <string>
#include <string_view>
#include <unordered_set>

#include "tallywick/progress.h"
#include "tallywick/sc/fanout.h"
#include "tallywick/sc/page_fetcher.h"

namespace tallywick::sc {

std::optional<std::string> implausible_reading(long long distinct, long long scanned_ips) {
  if (scanned_ips <= 0 || distinct <= scanned_ips) return std::nullopt;
  return "the server answered this per-result query with more addresses than the run scanned: " +
         std::to_string(distinct) + " of " + std::to_string(scanned_ips);
}

std::optional<std::string> implausible_reading(const std::vector<std::string>& ips, long long scanned_ips) {
  // The list's length is an upper bound on its distinct count, so a short enough list passes
  // without building the set. With 4 scanned, 5 entries holding 3 distinct addresses get past this
  // line but still pass below.
  if (scanned_ips <= 0 || static_cast<long long>(ips.size()) <= scanned_ips) return std::nullopt;
  std::unordered_set<std::string_view> distinct(ips.begin(), ips.end());
  return implausible_reading(static_cast<long long>(distinct.size()), scanned_ips);
}

std::vector<HeldAddresses> read_result_addresses(TenableScClient& client, const std::vector<ScanResultRow>& results,
                                                 int concurrency) {
  std::vector<HeldAddresses> out(results.size());
  ViewProgress* view = ViewProgress::current();
  if (view)
    view->begin_phase("Reading the addresses each scan result holds", "scan result", "scan results",
                      static_cast<long long>(results.size()));
  // Each reader's next pages are asked for while it reads.
  PageFetchers fetchers;
  fan_out(client, results.size(), concurrency, [&](std::size_t i, TenableScClient& c) {
    const long long id = results[i].id;
    HeldAddresses& held = out[i];
    auto drop = [&](std::string why, ServerWords words = {}) {
      // Resets the whole slot first, so addresses gathered before the failure don't stay beside
      // the error.
      held = HeldAddresses{};
      held.error = std::move(why);
      held.words = std::move(words);
    };
    try {
      auto seq = c.list_ips_in_scan_result(id, 1000, kMaxAddressesPerResult);
      seq.read_ahead(fetchers.of(c));
      long long rows = 0;
      while (true) {
        // Checked before the first row and after every 1000, so a long enumeration can stop
        // midway.
        if (rows % 1000 == 0) throw_if_cancelled();
        auto row = seq.next();
        if (!row) break;
        held.add(row->ip);
        ++rows;
        if (view) view->add_rows(1);
      }
      // Must precede size(), which is taken below as the distinct count.
      held.settle();
      if (rows >= kMaxAddressesPerResult) {
        drop("holds more than " + std::to_string(kMaxAddressesPerResult) + " addresses; not read to the end");
      } else if (auto why = implausible_reading(static_cast<long long>(held.size()), results[i].scanned_ips)) {
        drop(std::move(*why));
      } else {
        held.read = true;
      }
    } catch (const ScUnreachable&) {
      throw;  // the server went away: no result's reading stands for the others
    } catch (const ScError& e) {
      drop(e.what(), e.server_words());
    } catch (const ScReplyError& e) {
      // One odd reply spoils one result's figures, not the whole plan.
      drop(e.what());
    }
    // Reached after a stored error too, so failed results also count as progress.
    if (view) view->part_done();
  });
  throw_if_cancelled();
  return out;
}

StoredResults read_stored_results(TenableScClient& client, int concurrency) {
  StoredResults out;
  out.results = client.list_scan_results();
  out.held = read_result_addresses(client, out.results, concurrency);
  return out;
}

}  // namespace tallywick::sc
