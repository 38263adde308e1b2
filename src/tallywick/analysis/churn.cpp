#include "tallywick/analysis/churn.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "tallywick/analysis/text_fold.h"

namespace tallywick::analysis {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// One (repository, name) pair. Names live in one shared arena and rows point
// at their group through a per-row index, so a group of one row (the common
// case) allocates nothing of its own.
struct Group {
  long long repository_id;
  std::size_t name_offset;
  std::uint32_t name_length;
  std::uint32_t members = 0;
  long long first_seen = 0;
  long long last_seen = 0;
};

struct Slot {
  std::uint32_t group = kNone;
  std::uint32_t hash = 0;
};

std::uint64_t key_hash(long long repository_id, std::string_view name) {
  const std::uint64_t h = std::hash<std::string_view>{}(name);
  return h ^ (static_cast<std::uint64_t>(repository_id) * 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
}

// Groups keyed by (repository, name), indexed by an open-addressing table and
// kept in a vector in order of first appearance, which decides ties later.
class GroupIndex {
 public:
  explicit GroupIndex(std::size_t rows) : slots_(std::bit_ceil(std::max<std::size_t>(16, rows))) {
    mask_ = slots_.size() - 1;
  }

  // The group's position in order of first appearance.
  std::uint32_t find_or_add(long long repository_id, std::string_view name) {
    const std::uint64_t h = key_hash(repository_id, name);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.group == kNone) {
        if (groups_.size() * 2 >= slots_.size()) {
          grow();
          return find_or_add(repository_id, name);
        }
        s.group = static_cast<std::uint32_t>(groups_.size());
        s.hash = tag;
        groups_.push_back(Group{repository_id, arena_.size(), static_cast<std::uint32_t>(name.size())});
        arena_.append(name);
        return s.group;
      }
      if (s.hash == tag) {
        const Group& g = groups_[s.group];
        if (g.repository_id == repository_id && this->name(g) == name) return s.group;
      }
    }
  }

  std::string_view name(const Group& g) const { return std::string_view(arena_).substr(g.name_offset, g.name_length); }
  std::vector<Group>& groups() { return groups_; }

 private:
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.group == kNone) continue;
      const Group& g = groups_[s.group];
      std::size_t i = key_hash(g.repository_id, name(g)) & mask_;
      while (slots_[i].group != kNone) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<Group> groups_;
  std::string arena_;
};

struct Kept {
  std::uint32_t group;
  std::size_t ips_offset;  // into the shared list of distinct addresses
  std::size_t ip_count;
};

}  // namespace

std::vector<ChurnGroup> churn_groups(const std::vector<IpRow>& rows, long long min_ips_per_host) {
  GroupIndex index(rows.size());
  std::vector<Group>& groups = index.groups();
  std::vector<std::uint32_t> group_of(rows.size(), kNone);
  std::string name;

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const IpRow& r = rows[i];
    // The DNS name wins whenever it is non-empty, even if it turns out to be all blanks.
    detail::fold_name(r.dns.empty() ? r.netbios : r.dns, name);
    if (name.empty()) continue;

    const std::uint32_t gi = index.find_or_add(r.repository_id, name);
    group_of[i] = gi;
    Group& g = groups[gi];
    ++g.members;
    if (r.last_seen != 0) {
      g.first_seen = g.first_seen == 0 ? r.last_seen : std::min(g.first_seen, r.last_seen);
      g.last_seen = g.last_seen == 0 ? r.last_seen : std::max(g.last_seen, r.last_seen);
    }
  }

  // Lay the addresses of every group with enough members side by side, in one
  // more pass over the rows in order (cheaper than chasing rows group by group).
  std::vector<std::size_t> fill(groups.size(), static_cast<std::size_t>(-1));
  std::size_t total = 0;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    if (static_cast<long long>(groups[gi].members) < min_ips_per_host) continue;
    fill[gi] = total;
    total += groups[gi].members;
  }
  std::vector<std::string_view> ips(total);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t gi = group_of[i];
    if (gi != kNone && fill[gi] != static_cast<std::size_t>(-1)) ips[fill[gi]++] = rows[i].ip;
  }

  // Distinct addresses per group, in plain byte order (std::string_view compares
  // as unsigned bytes, so 10.0.0.10 comes before 10.0.0.2).
  std::vector<Kept> kept;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    if (fill[gi] == static_cast<std::size_t>(-1)) continue;
    const auto first = ips.begin() + static_cast<std::ptrdiff_t>(fill[gi] - groups[gi].members);
    const auto last = ips.begin() + static_cast<std::ptrdiff_t>(fill[gi]);
    std::sort(first, last);
    const auto distinct = static_cast<std::size_t>(std::unique(first, last) - first);
    if (static_cast<long long>(distinct) < min_ips_per_host) continue;
    kept.push_back(Kept{static_cast<std::uint32_t>(gi), static_cast<std::size_t>(first - ips.begin()), distinct});
  }

  // Largest first; equal counts keep the order of first appearance.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.ip_count > b.ip_count; });

  std::vector<ChurnGroup> out;
  out.reserve(kept.size());
  for (const Kept& k : kept) {
    const Group& g = groups[k.group];
    ChurnGroup c;
    c.hostname = std::string(index.name(g));
    c.ip_count = static_cast<long long>(k.ip_count);
    c.ips.reserve(k.ip_count);
    for (std::size_t i = 0; i < k.ip_count; ++i) c.ips.emplace_back(ips[k.ips_offset + i]);
    c.first_seen = g.first_seen;
    c.last_seen = g.last_seen;
    c.repository_id = g.repository_id;
    out.push_back(std::move(c));
  }
  return out;
}

json to_json(const ChurnGroup& g) {
  return {{"hostname", g.hostname},   {"ip_count", g.ip_count},       {"ips", g.ips},
          {"first_seen", g.first_seen}, {"last_seen", g.last_seen},     {"repository_id", g.repository_id},
          {"license_impact", g.license_impact()}};
}

}  // namespace tallywick::analysis
