#pragma once
// Every IP row of every repository, handed to the analyses as it arrives (or
// gathered), with a record of how much of each repository was read.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/sc/client.h"

namespace tallywick::sc {

// Rows per repository that the analysis pages' quick look (all=0) reads.
inline constexpr long long kRowsPerRepository = 5000;
// Rows gathered at most in all, whatever the mode.
inline constexpr long long kTotalRowLimit = 1'000'000;

struct CollectOptions {
  bool all = false;     // every row of each repository (within the total), not the first 5000
  int concurrency = 1;  // repositories read side by side
  long long per_repository = kRowsPerRepository;
  long long total = kTotalRowLimit;
  // A network ("10.1.2.0/24"): only its addresses are asked for (the
  // server's "ip" filter). Empty: every address.
  std::string ip_filter;
  // A server that can no longer be reached at all ends the reading with one
  // ScUnreachable, for a view whose figures need every repository; otherwise
  // each repository left is named with the failure, as any other.
  bool end_when_unreachable = false;
};

// How one repository was read.
struct RepoReading {
  long long rows = 0;       // rows kept from it
  bool cut = false;         // it reached the per-repository limit: it may hold more
  bool unread = false;      // the total was reached before it: nothing of it was read
  std::optional<std::string> error;  // it failed after `rows` rows
};

struct RowsRead {
  std::vector<RepoSummary> repos;     // as listed, in the server's order
  std::vector<RepoReading> readings;  // one per repository, in the same order
  bool total_reached = false;         // the total limit stopped the reading

  long long rows() const;  // rows kept in all
};

struct CollectedRows : RowsRead {
  std::vector<IpRow> rows;  // repository after repository, not deduplicated; no MAC address
};

// Takes the rows of one repository, one at a time, in the server's order.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void add(IpRow& row) = 0;
};

// A sink for the repository at this position of the listing; called from the
// reading threads.
using OpenSink = std::function<std::unique_ptr<RowSink>(std::size_t index, const RepoSummary& repo)>;
// Receives a repository's sink once its rows are final, in the server's order
// of repositories, one call at a time; never for a repository left unread.
using KeepSink = std::function<void(std::size_t repo, std::unique_ptr<RowSink> sink)>;

// What collect_all_rows does, without holding the rows: each repository's
// rows go to a sink of its own as they arrive, and `keep` gets the sinks in
// order, exactly the rows collect_all_rows would keep (a repository read ahead
// past the total is read again up to it). Nothing else holds a row.
RowsRead read_all_rows(TenableScClient& client, const CollectOptions& options, const OpenSink& open,
                       const KeepSink& keep);

// Lists the repositories (its ScError escapes), then enumerates them, up to
// `concurrency` at a time, each lazily and in the server's row order. The
// result is the same whatever the concurrency: rows are combined in the
// server's order of repositories and the total limit keeps the first rows in
// that order. A repository whose enumeration fails keeps the rows it already
// gave; the others are still read. A view cancelled meanwhile throws ScError.
CollectedRows collect_all_rows(TenableScClient& client, const CollectOptions& options = {});

// The counted IPs of each repository, in the same order, up to `concurrency`
// requests at a time; a repository whose count fails gives nothing, and its
// error text goes to `errors` (one entry per repository, "" for a success)
// and what the server said with it to `words`, when given. A count that
// cannot be read from its reply fails as well. A view cancelled meanwhile
// throws ScError.
std::vector<std::optional<long long>> count_ips_in_repos(TenableScClient& client,
                                                         const std::vector<RepoSummary>& repos, int concurrency,
                                                         std::vector<std::string>* errors = nullptr,
                                                         std::vector<ServerWords>* words = nullptr);

}  // namespace tallywick::sc
