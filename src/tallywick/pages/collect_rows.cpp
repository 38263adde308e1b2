#include "tallywick/pages/collect_rows.h"

#include <algorithm>

namespace tallywick::ui {

CollectedRows collect_all_rows(TenableScClient& client) {
  CollectedRows out;
  out.repos = client.list_repositories();
  // Room for every repository's cap at once, so the list is never copied as it
  // grows; room that is never filled is never touched and takes no memory.
  constexpr std::size_t kMaxReserved = 1'000'000;
  out.rows.reserve(std::min(out.repos.size() * static_cast<std::size_t>(kRowsPerRepository), kMaxReserved));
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
