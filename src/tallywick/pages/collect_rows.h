#pragma once
// Every IP row of every repository, gathered for the bloat analyses.
#include <vector>

#include "tallywick/sc/client.h"

namespace tallywick::ui {

// Rows per repository that the analysis pages gather at most.
inline constexpr long long kRowsPerRepository = 5000;

struct CollectedRows {
  std::vector<RepoSummary> repos;  // as listed, in the server's order
  std::vector<IpRow> rows;         // repository after repository, not deduplicated
};

// Lists the repositories (its ScError escapes), then enumerates each one in
// order. A repository whose enumeration fails keeps the rows it already gave
// and is given up quietly; the next one is still read.
CollectedRows collect_all_rows(TenableScClient& client);

}  // namespace tallywick::ui
