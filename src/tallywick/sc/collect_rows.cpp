#include "tallywick/sc/collect_rows.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "tallywick/progress.h"
#include "tallywick/sc/fanout.h"

namespace tallywick::sc {

namespace {

constexpr long long kPageSize = 1000;

struct Reading {
  std::vector<IpRow> rows;
  std::optional<std::string> error;
};

}  // namespace

CollectedRows collect_all_rows(TenableScClient& client, const CollectOptions& options) {
  CollectedRows out;
  out.repos = client.list_repositories();
  const std::size_t n = out.repos.size();
  const long long per_repo = options.all ? options.total : std::min(options.per_repository, options.total);
  ViewProgress* view = ViewProgress::current();
  if (view)
    view->begin_phase("Reading the addresses of every repository", "repository", "repositories",
                      static_cast<long long>(n));

  // Room for every row the limits allow, so the combined list is never copied
  // as it grows: memory reserved but never filled is never touched and takes
  // none. Each repository's own list is sized from its reported count (only a
  // hint: it still grows past a count that was too small).
  auto expected = [&](std::size_t i) { return std::clamp(out.repos[i].ip_count, 0LL, per_repo); };
  const long long room_for = static_cast<long long>(n) > options.total / std::max(per_repo, 1LL)
                                 ? options.total
                                 : static_cast<long long>(n) * per_repo;
  out.rows.reserve(static_cast<std::size_t>(room_for));
  out.readings.resize(n);

  std::vector<Reading> readings(n);
  // Rows read so far per repository. A repository may stop once the rows of
  // those before it already fill the total: it is never owed more than
  // total - (their final rows), and their rows only grow.
  std::unique_ptr<std::atomic<long long>[]> so_far(new std::atomic<long long>[n]);
  for (std::size_t i = 0; i < n; ++i) so_far[i] = 0;
  auto owed_at_most = [&](std::size_t i) {
    long long before = 0;
    for (std::size_t j = 0; j < i; ++j) before += so_far[j].load(std::memory_order_relaxed);
    return std::max(0LL, options.total - before);
  };

  // Repositories join the combined list in the server's order as soon as all
  // before them are read, so only the few read ahead are held twice.
  std::mutex combining;
  std::vector<bool> finished(n, false);
  std::size_t next = 0;
  long long room = options.total;  // the total keeps the first rows in that order
  auto combine_ready = [&] {
    for (; next < n && finished[next]; ++next) {
      Reading& r = readings[next];
      RepoReading& o = out.readings[next];
      if (room == 0) {
        // Read ahead by a parallel reader, but owed nothing: as if never asked.
        o.unread = true;
        out.total_reached = true;
        std::vector<IpRow>().swap(r.rows);
        continue;
      }
      long long have = static_cast<long long>(r.rows.size());
      long long keep = std::min(have, room);
      // A failure after the rows it was owed would not have been met reading in order.
      if (r.error && have >= room) r.error.reset();
      std::move(r.rows.begin(), r.rows.begin() + keep, std::back_inserter(out.rows));
      std::vector<IpRow>().swap(r.rows);
      room -= keep;
      o.rows = keep;
      o.error = std::move(r.error);
      o.cut = !options.all && keep >= per_repo;
      if (room == 0) out.total_reached = true;
    }
  };

  fan_out(client, n, options.concurrency, [&](std::size_t i, TenableScClient& c) {
    Reading& r = readings[i];
    r.rows.reserve(static_cast<std::size_t>(std::min(expected(i), owed_at_most(i))));
    auto seq = c.list_ips_in_repo(out.repos[i].id, kPageSize, per_repo);
    try {
      while (true) {
        long long have = static_cast<long long>(r.rows.size());
        // Only before a page can a request follow.
        if (have % kPageSize == 0) {
          if (view && view->cancelled()) break;
          if (have >= owed_at_most(i)) break;
        }
        auto row = seq.next();
        if (!row) break;
        // The analyses never read the MAC address: a million of them is 40 MiB.
        std::string().swap(row->macAddress);
        r.rows.push_back(std::move(*row));
        so_far[i].fetch_add(1, std::memory_order_relaxed);
        if (view) view->add_rows(1);
      }
    } catch (const ScError& e) {
      // One repository's failure never fails the page: its rows so far stay.
      r.error = e.what();
    }
    if (view) view->part_done();
    std::lock_guard lock(combining);
    finished[i] = true;
    combine_ready();
  });
  throw_if_cancelled();
  return out;
}

std::vector<std::optional<long long>> count_ips_in_repos(TenableScClient& client,
                                                         const std::vector<RepoSummary>& repos, int concurrency,
                                                         std::vector<std::string>* errors) {
  std::vector<std::optional<long long>> counts(repos.size());
  if (errors) errors->assign(repos.size(), std::string());
  ViewProgress* view = ViewProgress::current();
  if (view)
    view->begin_phase("Counting the addresses of each repository", "repository", "repositories",
                      static_cast<long long>(repos.size()));
  fan_out(client, repos.size(), concurrency, [&](std::size_t i, TenableScClient& c) {
    try {
      counts[i] = c.count_ips_in_repo(repos[i].id);
    } catch (const ScError& e) {
      // one repository's failure is its own; each worker writes its own slot
      if (errors) (*errors)[i] = e.what();
    }
    if (view) view->part_done();
  });
  throw_if_cancelled();
  return counts;
}

}  // namespace tallywick::sc
