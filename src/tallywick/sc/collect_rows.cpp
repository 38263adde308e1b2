#include "tallywick/sc/collect_rows.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "tallywick/progress.h"
#include "tallywick/sc/fanout.h"
#include "tallywick/sc/page_fetcher.h"

namespace tallywick::sc {

namespace {

constexpr long long kPageSize = 1000;

// One repository as its reader left it.
struct Part {
  std::unique_ptr<RowSink> sink;
  long long rows = 0;
  std::optional<std::string> error;
};

class VectorSink : public RowSink {
 public:
  void add(IpRow& row) override { rows.push_back(std::move(row)); }
  std::vector<IpRow> rows;
};

}  // namespace

long long RowsRead::rows() const {
  long long n = 0;
  for (const RepoReading& r : readings) n += r.rows;
  return n;
}

RowsRead read_all_rows(TenableScClient& client, const CollectOptions& options, const OpenSink& open,
                       const KeepSink& keep) {
  RowsRead out;
  out.repos = client.list_repositories();
  const std::size_t n = out.repos.size();
  const long long per_repo = options.all ? options.total : std::min(options.per_repository, options.total);
  ViewProgress* view = ViewProgress::current();
  if (view)
    view->begin_phase("Reading the addresses of every repository", "repository", "repositories",
                      static_cast<long long>(n));
  out.readings.resize(n);

  std::vector<Part> parts(n);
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

  // Each reader's next pages are asked for while it reads.
  PageFetchers fetchers;

  auto read = [&](std::size_t i, TenableScClient& c, long long limit) {
    Part& p = parts[i];
    p.sink = open(i, out.repos[i]);
    auto seq = c.list_ips_in_repo(out.repos[i].id, kPageSize, limit, options.ip_filter);
    seq.read_ahead(fetchers.of(c));
    try {
      while (true) {
        // Only before a page can a request follow.
        if (p.rows % kPageSize == 0) {
          if (view && view->cancelled()) break;
          if (p.rows >= std::min(limit, owed_at_most(i))) break;
        }
        if (p.rows >= limit) break;
        auto row = seq.next();
        if (!row) break;
        // The analyses never read the MAC address: a million of them is 40 MiB.
        std::string().swap(row->macAddress);
        p.sink->add(*row);
        ++p.rows;
        so_far[i].fetch_add(1, std::memory_order_relaxed);
        if (view) view->add_rows(1);
      }
    } catch (const ScUnreachable& e) {
      if (options.end_when_unreachable) throw;
      p.error = e.what();
    } catch (const ScError& e) {
      // One repository's failure never fails the page: its rows so far stay.
      p.error = e.what();
    }
  };

  // Repositories are handed on in the server's order as soon as all before
  // them are read; the total keeps the first rows in that order.
  std::mutex combining;
  std::vector<bool> finished(n, false);
  std::size_t next = 0;
  long long room = options.total;
  auto combine_ready = [&](TenableScClient& c) {
    for (; next < n && finished[next]; ++next) {
      Part& p = parts[next];
      RepoReading& o = out.readings[next];
      if (room == 0) {
        // Read ahead by a parallel reader, but owed nothing: as if never asked.
        o.unread = true;
        out.total_reached = true;
        p.sink.reset();
        continue;
      }
      if (p.rows > room) {
        // Read ahead past its share of the total: its sink has seen rows that
        // are not kept, and a sink cannot give rows back. Rare (only at the
        // total), so the repository is read again, exactly as far as it is owed.
        parts[next] = Part{};
        read(next, c, room);
      }
      long long kept = p.rows;
      // A failure after the rows it was owed would not have been met reading in order.
      if (p.error && kept >= room) p.error.reset();
      room -= kept;
      o.rows = kept;
      o.error = std::move(p.error);
      o.cut = !options.all && kept >= per_repo;
      if (room == 0) out.total_reached = true;
      keep(next, std::move(p.sink));
    }
  };

  fan_out(client, n, options.concurrency, [&](std::size_t i, TenableScClient& c) {
    read(i, c, per_repo);
    if (view) view->part_done();
    std::lock_guard lock(combining);
    finished[i] = true;
    combine_ready(c);
  });
  throw_if_cancelled();
  return out;
}

CollectedRows collect_all_rows(TenableScClient& client, const CollectOptions& options) {
  CollectedRows out;
  // Each repository's rows join the combined list as soon as all before them
  // are read, so only the few read ahead are held twice.
  RowsRead read = read_all_rows(
      client, options, [](std::size_t, const RepoSummary&) { return std::make_unique<VectorSink>(); },
      [&](std::size_t, std::unique_ptr<RowSink> sink) {
        auto& rows = static_cast<VectorSink&>(*sink).rows;
        if (out.rows.empty()) {
          out.rows.swap(rows);
        } else {
          std::move(rows.begin(), rows.end(), std::back_inserter(out.rows));
        }
      });
  static_cast<RowsRead&>(out) = std::move(read);
  return out;
}

std::vector<std::optional<long long>> count_ips_in_repos(TenableScClient& client,
                                                         const std::vector<RepoSummary>& repos, int concurrency,
                                                         std::vector<std::string>* errors,
                                                         std::vector<ServerWords>* words) {
  std::vector<std::optional<long long>> counts(repos.size());
  if (errors) errors->assign(repos.size(), std::string());
  if (words) words->assign(repos.size(), ServerWords{});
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
      if (words) (*words)[i] = e.server_words();
    } catch (const ScReplyError& e) {
      // A count the reply does not state is a failed count, never 0.
      if (errors) (*errors)[i] = e.what();
    }
    if (view) view->part_done();
  });
  throw_if_cancelled();
  return counts;
}

}  // namespace tallywick::sc
