/*
 * Gives each distinct (repository, address) pair a dense number and counts how many results hold
 * it, so that questions about deletions become integer counting. build() numbers the IPv4
 * addresses first, repository by repository, and the text ones after them. deleting(), add() and
 * freeable() tally holders among chosen results in scratch_; an address is freed when its tally
 * equals holders_. scratch_ must be all zero when a tally begins, so an add() sequence has to be
 * closed by start_adding() before deleting() runs.
 */
#include "tallywick/scans/held_index.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string_view>

namespace tallywick::scans {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Negative ids fail as well, and 4294967296 is the first positive one to do so; their addresses
// are numbered as text.
bool numeric_repo(long long id) { return id >= 0 && id <= 0xFFFFFFFFLL; }

}  // namespace

HeldIndex::HeldIndex(const std::vector<sc::ScanResultRow>& results, const std::vector<sc::HeldAddresses>& held) {
  build(results, held, nullptr);
}

HeldIndex HeldIndex::taking(const std::vector<sc::ScanResultRow>& results, std::vector<sc::HeldAddresses>& held) {
  HeldIndex index;
  index.build(results, held, &held);
  return index;
}

void HeldIndex::build(const std::vector<sc::ScanResultRow>& results, const std::vector<sc::HeldAddresses>& held,
                      std::vector<sc::HeldAddresses>* taken) {
  if (results.size() != held.size()) throw std::invalid_argument("HeldIndex: one address set per result is needed");
  per_result_.resize(results.size());
  // Repository by repository, so only one repository's addresses are held twice.
  std::map<long long, std::vector<std::size_t>> by_repo;
  for (std::size_t i = 0; i < results.size(); ++i)
    if (held[i].read && numeric_repo(results[i].repo_id)) by_repo[results[i].repo_id].push_back(i);
  for (const auto& [repo_id, in_repo] : by_repo) {
    const std::size_t begin = ips_.size();
    repos_.push_back({repo_id, begin});
    for (std::size_t i : in_repo) ips_.insert(ips_.end(), held[i].ipv4.begin(), held[i].ipv4.end());
    std::sort(ips_.begin() + static_cast<std::ptrdiff_t>(begin), ips_.end());
    // Results holding {5, 9} and {7, 9} in a repository that begins at 10 leave 5, 7, 9 as numbers
    // 10, 11, 12.
    ips_.erase(std::unique(ips_.begin() + static_cast<std::ptrdiff_t>(begin), ips_.end()), ips_.end());
  }
  ips_.shrink_to_fit();
  holders_.assign(ips_.size(), 0);

  std::unordered_map<std::string, std::uint32_t> text_at;  // "repository/address" -> its number
  std::string key;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const sc::HeldAddresses& h = held[i];
    if (!h.read) continue;
    const long long repo_id = results[i].repo_id;
    const std::string repo = std::to_string(repo_id) + '/';
    std::vector<std::uint32_t> mine;
    auto by_text = [&](std::string_view ip) {
      key.assign(repo).append(ip);
      // ips_ is final by now, so text numbers follow it without gaps and match the entry pushed
      // onto holders_.
      auto [it, added] = text_at.try_emplace(key, static_cast<std::uint32_t>(ips_.size() + texts_.size()));
      if (added) {
        texts_.push_back({repo_id, std::string(ip)});
        holders_.push_back(0);
      }
      mine.push_back(it->second);
    };
    if (numeric_repo(repo_id)) {
      // The result's numbers become their positions in place: both ascending,
      // so each lookup starts where the last one ended.
      const auto r = std::lower_bound(repos_.begin(), repos_.end(), repo_id,
                                      [](const Repo& x, long long id) { return x.id < id; });
      const auto first = ips_.begin() + static_cast<std::ptrdiff_t>(r->begin);
      const auto last = r + 1 == repos_.end() ? ips_.end() : ips_.begin() + static_cast<std::ptrdiff_t>((r + 1)->begin);
      if (taken) mine.swap((*taken)[i].ipv4);
      else mine = h.ipv4;
      auto from = first;
      for (std::uint32_t& a : mine) {
        // Finds a itself, because this result's numbers were merged into the range above.
        from = std::lower_bound(from, last, a);
        a = static_cast<std::uint32_t>(from - ips_.begin());
      }
    } else {
      for (std::uint32_t a : h.ipv4) by_text(sc::ipv4_text(a));
      if (taken) std::vector<std::uint32_t>().swap((*taken)[i].ipv4);
    }
    for (const std::string& ip : h.other) by_text(ip);
    if (taken) std::vector<std::string>().swap((*taken)[i].other);
    std::sort(mine.begin(), mine.end());
    // holders_ counts results, not mentions, so an address listed twice by one result is reduced
    // to one here.
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    for (std::uint32_t a : mine) ++holders_[a];
    per_result_[i] = std::move(mine);
  }
  scratch_.assign(holders_.size(), 0);
}

long long HeldIndex::repository(std::uint32_t a) const {
  if (a >= ips_.size()) return texts_[a - ips_.size()].repository_id;
  // A repository without addresses shares its begin with the next one; stepping back from the
  // first later begin lands on the one that owns a. With begins 0, 3, 3, number 3 belongs to the
  // third.
  const auto r = std::upper_bound(repos_.begin(), repos_.end(), std::size_t{a},
                                  [](std::size_t at, const Repo& x) { return at < x.begin; });
  return std::prev(r)->id;
}

std::optional<std::uint32_t> HeldIndex::ipv4(std::uint32_t a) const {
  if (a >= ips_.size()) return std::nullopt;
  return ips_[a];
}

HeldIndex::Outcome HeldIndex::deleting(const std::vector<std::size_t>& chosen) {
  touched_.clear();
  for (std::size_t r : chosen)
    for (std::uint32_t a : per_result_[r])
      if (scratch_[a]++ == 0) touched_.push_back(a);
  Outcome o;
  o.held = static_cast<long long>(touched_.size());
  for (std::uint32_t a : touched_) {
    // Two of three holders chosen gives a tally of 2 against 3: held, but not freed.
    if (scratch_[a] == holders_[a]) ++o.freed;
    scratch_[a] = 0;
  }
  return o;
}

void HeldIndex::start_adding() {
  for (std::uint32_t a : added_) scratch_[a] = 0;
  added_.clear();
  added_freed_ = 0;
}

long long HeldIndex::add(const std::vector<std::size_t>& more) {
  for (std::size_t r : more)
    for (std::uint32_t a : per_result_[r]) {
      if (scratch_[a]++ == 0) added_.push_back(a);
      // The tally only grows, so it meets holders_ at a single step and the address is counted
      // once across calls, provided no result is added twice.
      if (scratch_[a] == holders_[a]) ++added_freed_;
    }
  return added_freed_;
}

std::vector<FreeableSet> HeldIndex::freeable(const std::vector<std::size_t>& offered) {
  start_adding();
  add(offered);
  std::vector<std::uint32_t> slot(holders_.size(), kNone);
  std::vector<std::uint32_t> start;  // per freeable address: its first holder in `flat`
  for (std::uint32_t a : added_)
    if (scratch_[a] == holders_[a]) {
      slot[a] = static_cast<std::uint32_t>(start.size());
      start.push_back(holders_[a]);
    }
  // slot now marks what is freeable, so the tallies can go back to zero.
  start_adding();
  std::uint32_t at = 0;
  // Turns holder counts into offsets in flat: 2, 1, 3 become 0, 2, 3, and the closing entry is 6.
  for (auto& s : start) {
    std::uint32_t n = s;
    s = at;
    at += n;
  }
  start.push_back(at);
  std::vector<std::uint32_t> flat(at), fill(start.begin(), start.end() - 1);
  // Taking k in ascending order leaves each address's holder list ascending, so equal sets make
  // equal map keys.
  for (std::size_t k = 0; k < offered.size(); ++k)
    for (std::uint32_t a : per_result_[offered[k]])
      if (slot[a] != kNone) flat[fill[slot[a]]++] = static_cast<std::uint32_t>(k);
  std::map<std::vector<std::uint32_t>, long long> groups;
  for (std::size_t f = 0; f + 1 < start.size(); ++f)
    ++groups[std::vector<std::uint32_t>(flat.begin() + start[f], flat.begin() + start[f + 1])];
  std::vector<FreeableSet> out;
  out.reserve(groups.size());
  for (auto& [who, n] : groups) out.push_back({n, who});
  return out;
}

}  // namespace tallywick::scans
