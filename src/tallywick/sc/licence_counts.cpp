#include "tallywick/sc/licence_counts.h"

#include <vector>

#include "tallywick/sc/collect_rows.h"

namespace tallywick::sc {

LicenceCounts read_licence_counts(TenableScClient& client, int concurrency) {
  LicenceCounts out;
  out.facts = client.license_info();
  std::vector<RepoSummary> repos = client.list_repositories();
  // A count that fails is left out of the sum; it is still one of the repositories.
  for (const auto& n : count_ips_in_repos(client, repos, concurrency)) out.counted += n.value_or(0);
  out.repo_n = repos.size();
  return out;
}

}  // namespace tallywick::sc
