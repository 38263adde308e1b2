/*
 * Goes back over the rows to add facts to results given with them: the latest address of each
 * churn group, and a repository for each sampled address of the network buckets. Both functions
 * build a hash table from the groups or buckets, then pass once over the rows; their results run
 * parallel to the list given.
 */
#include "tallywick/analysis/row_links.h"

#include <unordered_map>

#include "tallywick/analysis/text_fold.h"

namespace tallywick::analysis {

namespace {

// The zero byte keeps number and name apart: without it, repository 1 with "2x" and repository 12
// with "x" would share a key.
std::string group_key(long long repository_id, std::string_view name) {
  std::string key = std::to_string(repository_id);
  key += '\0';
  key += name;
  return key;
}

}  // namespace

std::vector<std::string> latest_addresses(const std::vector<IpRow>& rows, const std::vector<ChurnGroup>& groups) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < groups.size(); ++i) index.emplace(group_key(groups[i].repository_id, groups[i].hostname), i);
  std::vector<std::string> latest(groups.size());
  std::vector<long long> best(groups.size(), 0);
  std::string name;
  for (const IpRow& r : rows) {
    if (r.last_seen == 0) continue;
    // The same name the churn analysis gives the row: DNS first, else NetBIOS.
    fold_name(r.dns.empty() ? r.netbios : r.dns, name);
    if (name.empty()) continue;
    auto it = index.find(group_key(r.repository_id, name));
    if (it == index.end()) continue;
    if (r.last_seen > best[it->second]) {
      best[it->second] = r.last_seen;
      latest[it->second] = r.ip;
    }
  }
  return latest;
}

std::vector<std::vector<long long>> sample_repositories(const std::vector<IpRow>& rows,
                                                        const std::vector<CidrBucket>& buckets) {
  // Every row's repository, per sampled address, in row order.
  std::unordered_map<std::string, std::vector<long long>> holders;
  for (const auto& b : buckets)
    for (const auto& ip : b.sample_ips) holders.emplace(ip, std::vector<long long>{});
  for (const IpRow& r : rows) {
    auto it = holders.find(r.ip);
    if (it != holders.end() && it->second.size() < 5) it->second.push_back(r.repository_id);
  }
  std::unordered_map<std::string, std::size_t> used;
  std::vector<std::vector<long long>> out;
  out.reserve(buckets.size());
  for (const auto& b : buckets) {
    std::vector<long long> repos;
    for (const auto& ip : b.sample_ips) {
      const auto& h = holders[ip];
      // The k-th use of an address takes the k-th row holding it: one held by repositories 7 and 9
      // and sampled twice gives 7, then 9. Further uses repeat the last one kept; an address no
      // row holds gives 0.
      std::size_t k = used[ip]++;
      repos.push_back(k < h.size() ? h[k] : (h.empty() ? 0 : h.back()));
    }
    out.push_back(std::move(repos));
  }
  return out;
}

}  // namespace tallywick::analysis
