#include "tallywick/analysis/churn.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "tallywick/analysis/text_fold.h"

namespace tallywick::analysis {

namespace {

struct GroupKey {
  long long repository_id;
  std::string name;
};

// Lookups go by string_view so that a row whose group already exists costs no allocation.
struct KeyView {
  long long repository_id;
  std::string_view name;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const KeyView& k) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(k.name);
    return h ^ (std::hash<long long>{}(k.repository_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  std::size_t operator()(const GroupKey& k) const noexcept { return (*this)(KeyView{k.repository_id, k.name}); }
};

struct KeyEq {
  using is_transparent = void;
  static KeyView view(const GroupKey& k) { return {k.repository_id, k.name}; }
  static KeyView view(const KeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const KeyView x = view(a), y = view(b);
    return x.repository_id == y.repository_id && x.name == y.name;
  }
};

constexpr std::uint32_t kNoRow = 0xFFFFFFFFu;

// Member rows are chained through a per-row "next" array, so a group of one
// row (the common case) costs no list of its own.
struct Group {
  long long repository_id;
  std::string name;
  std::uint32_t head = kNoRow;
  std::uint32_t tail = kNoRow;
  std::size_t members = 0;
  long long first_seen = 0;
  long long last_seen = 0;
};

}  // namespace

std::vector<ChurnGroup> churn_groups(const std::vector<IpRow>& rows, long long min_ips_per_host) {
  std::vector<Group> groups;  // in order of first appearance
  std::unordered_map<GroupKey, std::size_t, KeyHash, KeyEq> index;
  std::vector<std::uint32_t> next(rows.size(), kNoRow);
  std::string name;

  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    const IpRow& r = rows[i];
    // The DNS name wins whenever it is non-empty, even if it turns out to be all blanks.
    detail::fold_name(r.dns.empty() ? r.netbios : r.dns, name);
    if (name.empty()) continue;

    auto it = index.find(KeyView{r.repository_id, name});
    if (it == index.end()) {
      groups.push_back(Group{r.repository_id, name});
      it = index.emplace(GroupKey{r.repository_id, name}, groups.size() - 1).first;
    }
    Group& g = groups[it->second];
    if (g.tail == kNoRow) {
      g.head = i;
    } else {
      next[g.tail] = i;
    }
    g.tail = i;
    ++g.members;
    if (r.last_seen != 0) {
      g.first_seen = g.first_seen == 0 ? r.last_seen : std::min(g.first_seen, r.last_seen);
      g.last_seen = g.last_seen == 0 ? r.last_seen : std::max(g.last_seen, r.last_seen);
    }
  }

  std::vector<ChurnGroup> out;
  std::vector<const std::string*> ips;
  auto by_text = [](const std::string* a, const std::string* b) { return *a < *b; };
  auto same_text = [](const std::string* a, const std::string* b) { return *a == *b; };
  for (Group& g : groups) {
    if (static_cast<long long>(g.members) < min_ips_per_host) continue;
    ips.clear();
    for (std::uint32_t i = g.head; i != kNoRow; i = next[i]) ips.push_back(&rows[i].ip);
    // std::string compares as unsigned bytes: plain text order, 10.0.0.10 before 10.0.0.2.
    std::sort(ips.begin(), ips.end(), by_text);
    ips.erase(std::unique(ips.begin(), ips.end(), same_text), ips.end());
    const auto distinct = static_cast<long long>(ips.size());
    if (distinct < min_ips_per_host) continue;

    ChurnGroup c;
    c.hostname = std::move(g.name);
    c.ip_count = distinct;
    c.ips.reserve(ips.size());
    for (const std::string* ip : ips) c.ips.push_back(*ip);
    c.first_seen = g.first_seen;
    c.last_seen = g.last_seen;
    c.repository_id = g.repository_id;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ChurnGroup& a, const ChurnGroup& b) { return a.ip_count > b.ip_count; });
  return out;
}

json to_json(const ChurnGroup& g) {
  return {{"hostname", g.hostname},   {"ip_count", g.ip_count},       {"ips", g.ips},
          {"first_seen", g.first_seen}, {"last_seen", g.last_seen},     {"repository_id", g.repository_id},
          {"license_impact", g.license_impact()}};
}

}  // namespace tallywick::analysis
