#include "tallywick/analysis/churn.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "tallywick/analysis/prefetch.h"
#include "tallywick/analysis/text_fold.h"

namespace tallywick::analysis {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// One (repository, name) pair. Names live in one shared arena, so a group of
// one row (the common case) allocates nothing of its own.
struct Group {
  long long repository_id;
  std::size_t name_offset;
  std::uint32_t name_length;
  std::uint32_t members = 0;
  std::uint32_t first_row = 0;
  long long first_seen = 0;
  long long last_seen = 0;
};

struct Slot {
  std::uint32_t group = kNone;
  std::uint32_t hash = 0;
};

std::uint32_t name_hash(std::string_view name) {
  const std::uint64_t h = std::hash<std::string_view>{}(name);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Open-addressing table of one repository's names. Rows arrive repository by
// repository, so the table in use stays small enough to remain in cache.
struct NameTable {
  std::vector<Slot> slots;
  std::size_t used = 0;
};

// Groups keyed by (repository, name), kept in a vector in order of first
// appearance, which decides ties later.
class GroupIndex {
 public:
  // Room for the worst case of one group per row; untouched capacity costs
  // address space only, and the vector never has to move its contents.
  explicit GroupIndex(std::size_t rows)
      // Sized for a repository of a few thousand names, so that it rarely has to grow.
      : initial_slots_(std::bit_ceil(std::clamp<std::size_t>(rows, 8, 4096) * 2)) {
    groups_.reserve(rows);
  }

  // The group's position in order of first appearance.
  std::uint32_t find_or_add(long long repository_id, std::string_view name) {
    if (current_ == nullptr || repository_id != current_repo_) {
      current_ = &tables_[repository_id];
      current_repo_ = repository_id;
      if (current_->slots.empty()) current_->slots.resize(initial_slots_);
    }
    NameTable& t = *current_;
    const std::uint32_t h = name_hash(name);
    const std::size_t mask = t.slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = t.slots[i];
      if (s.group == kNone) {
        s.group = static_cast<std::uint32_t>(groups_.size());
        s.hash = h;
        groups_.push_back(Group{repository_id, arena_.size(), static_cast<std::uint32_t>(name.size())});
        arena_.append(name);
        const std::uint32_t added = s.group;
        if (++t.used * 2 > t.slots.size()) grow(t);
        return added;
      }
      if (s.hash == h && this->name(groups_[s.group]) == name) return s.group;
    }
  }

  std::string_view name(const Group& g) const { return std::string_view(arena_).substr(g.name_offset, g.name_length); }
  std::vector<Group>& groups() { return groups_; }

 private:
  static void grow(NameTable& t) {
    std::vector<Slot> old(t.slots.size() * 2);
    old.swap(t.slots);
    const std::size_t mask = t.slots.size() - 1;
    for (const Slot& s : old) {
      if (s.group == kNone) continue;
      std::size_t i = s.hash & mask;
      while (t.slots[i].group != kNone) i = (i + 1) & mask;
      t.slots[i] = s;
    }
  }

  std::size_t initial_slots_;
  std::unordered_map<long long, NameTable> tables_;  // node-based: references stay valid
  NameTable* current_ = nullptr;
  long long current_repo_ = 0;
  std::vector<Group> groups_;
  std::string arena_;
};

// An address of a group member, copied out of its row into a compact buffer
// while the row is at hand: sorting and copying them later then stays in cache.
struct Member {
  std::size_t offset;
  std::size_t length;
  std::uint32_t group;
};

struct MemberList {
  std::vector<Member> members;
  std::string text;

  void add(const std::string& ip, std::uint32_t group) {
    members.push_back(Member{text.size(), ip.size(), group});
    text += ip;
  }
  std::string_view ip(const Member& m) const { return std::string_view(text).substr(m.offset, m.length); }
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
  // Addresses are collected only once a group has a second member: most names
  // sit on one address and never need theirs. A threshold of one needs them all.
  const bool every_row = min_ips_per_host <= 1;
  MemberList members;
  std::string name;

  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + detail::kPrefetchAhead < rows.size()) detail::prefetch_row(rows[i + detail::kPrefetchAhead]);
    const IpRow& r = rows[i];
    // The DNS name wins whenever it is non-empty, even if it turns out to be all blanks.
    fold_name(r.dns.empty() ? r.netbios : r.dns, name);
    if (name.empty()) continue;

    const std::uint32_t gi = index.find_or_add(r.repository_id, name);
    Group& g = groups[gi];
    if (g.members == 0) g.first_row = static_cast<std::uint32_t>(i);
    if (g.members == 1 && !every_row) members.add(rows[g.first_row].ip, gi);
    if (g.members >= 1 || every_row) members.add(r.ip, gi);
    ++g.members;
    if (r.last_seen != 0) {
      g.first_seen = g.first_seen == 0 ? r.last_seen : std::min(g.first_seen, r.last_seen);
      g.last_seen = g.last_seen == 0 ? r.last_seen : std::max(g.last_seen, r.last_seen);
    }
  }

  // Lay the addresses of every group with enough members side by side.
  constexpr auto kDropped = static_cast<std::size_t>(-1);
  std::vector<std::size_t> fill(groups.size(), kDropped);
  std::size_t total = 0;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const auto count = groups[gi].members;
    if ((count < 2 && !every_row) || static_cast<long long>(count) < min_ips_per_host) continue;
    fill[gi] = total;
    total += count;
  }
  std::vector<std::string_view> ips(total);
  for (const Member& m : members.members) {
    if (fill[m.group] != kDropped) ips[fill[m.group]++] = members.ip(m);
  }

  // Distinct addresses per group, in plain byte order (std::string_view compares
  // as unsigned bytes, so 10.0.0.10 comes before 10.0.0.2).
  std::vector<Kept> kept;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    if (fill[gi] == kDropped) continue;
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
