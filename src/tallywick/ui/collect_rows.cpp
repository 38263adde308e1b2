#include "tallywick/ui/collect_rows.h"

namespace tallywick::ui {

CollectedRows collect_all_rows(TenableScClient& client) {
  CollectedRows out;
  out.repos = client.list_repositories();
  for (const RepoSummary& repo : out.repos) {
    auto seq = client.list_ips_in_repo(repo.id, 1000, kRowsPerRepository);
    try {
      while (auto row = seq.next()) out.rows.push_back(std::move(*row));
    } catch (const ScError&) {
      // One repository's failure never fails the page: its rows so far stay.
    }
  }
  return out;
}

}  // namespace tallywick::ui
