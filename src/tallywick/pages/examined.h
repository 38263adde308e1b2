#pragma once
// What the analysis pages say about how much of the server they examined, and
// the quick look (?all=0, the newest rows of each repository) that their forms
// and links keep.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tallywick/sc/collect_rows.h"
#include "tallywick/web/page.h"

namespace tallywick::pages {

using web::PageRequest;

using nlohmann::json;

using sc::CollectOptions;
using sc::RowsRead;

// False only for all=0 (the quick look); every address by default.
bool examine_all(const PageRequest& req);

CollectOptions collect_options(const PageRequest& req);

// The page's own address with `all` left out (every address) or set to 0 (the
// quick look), and no `format`.
std::string page_link(const PageRequest& req, bool all);

// What an analysis page examined of the server, as `_examined.html` says it:
// how many rows of how many repositories, and which were cut at a limit, failed
// part-way or were not read at all.
struct Examined {
  bool all = true;  // every address, not the quick look
  long long rows = 0;
  std::size_t repo_count = 0;
  json cut = json::array();     // [{id, name, rows}]
  json failed = json::array();  // [{id, name, rows, error}]
  json unread = json::array();  // [{id, name, rows}]
  bool total_reached = false;
  json limit_repo = nullptr;    // the repository in which the total limit was reached
  std::string all_link;
  std::string quick_link;

  static Examined of(const PageRequest& req, const RowsRead& c);

  // Every address was read: nothing cut, failed or left unread.
  bool whole() const { return cut.empty() && failed.empty() && unread.empty() && !total_reached; }

  // "examined" (the facts), "examined_html" (the statement) and "examine_all".
  void add_to(json& ctx) const;
};

// Feeds an analysis scan (StaleScan, ChurnScan, CidrScan: add and append)
// with every row the page may examine, without holding the rows: each
// repository is scanned on its own as it arrives, by a scan `make(rows)` gives
// (rows: what the repository reports it holds, within the limits), and
// appended to `whole` in the server's order.
template <class Scan, class Make>
RowsRead scan_rows(sc::TenableScClient& client, const CollectOptions& options, Scan& whole, Make make) {
  struct Sink : sc::RowSink {
    explicit Sink(Scan s) : scan(std::move(s)) {}
    void add(sc::IpRow& row) override { scan.add(row); }
    Scan scan;
  };
  return sc::read_all_rows(
      client, options,
      [&](std::size_t, const sc::RepoSummary& repo) {
        const long long rows = std::clamp(repo.ip_count, 0LL, options.total);
        return std::make_unique<Sink>(make(static_cast<std::size_t>(rows)));
      },
      [&](std::size_t, std::unique_ptr<sc::RowSink> sink) { whole.append(std::move(static_cast<Sink&>(*sink).scan)); });
}

}  // namespace tallywick::pages
