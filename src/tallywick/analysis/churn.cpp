#include "tallywick/analysis/churn.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "tallywick/analysis/text_fold.h"

namespace tallywick::analysis {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint32_t kFirst = 0xFFFFFFFEu;  // a group's first address, kept with its name

// One (repository, name) pair. Names live in one shared arena, each followed
// by the group's first address, so a group of one row (the common case)
// allocates nothing of its own.
struct Group {
  long long repository_id;
  std::size_t name_offset;
  std::uint32_t name_length;
  std::uint32_t ip_length = 0;
  long long first_seen = 0;
  long long last_seen = 0;
  std::uint32_t members = 0;     // rows, the first one included
  std::uint32_t latest = kNone;  // the row scanned last: kFirst or a later member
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

constexpr std::size_t kInitialSlots = 8192;

// Groups keyed by (repository, name), kept in a vector in order of first
// appearance, which decides ties later.
class GroupIndex {
 public:
  explicit GroupIndex(std::size_t expected_groups = 0) {
    // Capacity never filled is never touched and takes no memory; filled, it
    // spares the copies (and the moment of twice the size) of growing.
    groups_.reserve(expected_groups);
    arena_.reserve(expected_groups * 32);
  }

  // The group's position in order of first appearance, and whether it is new;
  // a new group keeps `first_ip` beside its name.
  std::pair<std::uint32_t, bool> find_or_add(long long repository_id, std::string_view name, std::string_view first_ip) {
    if (current_ == nullptr || repository_id != current_repo_) {
      current_ = &tables_[repository_id];
      current_repo_ = repository_id;
      if (current_->slots.empty()) current_->slots.resize(kInitialSlots);
    }
    NameTable& t = *current_;
    const std::uint32_t h = name_hash(name);
    const std::size_t mask = t.slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = t.slots[i];
      if (s.group == kNone) {
        s.group = static_cast<std::uint32_t>(groups_.size());
        s.hash = h;
        groups_.push_back(Group{repository_id, arena_.size(), static_cast<std::uint32_t>(name.size()),
                                static_cast<std::uint32_t>(first_ip.size())});
        arena_.append(name);
        arena_.append(first_ip);
        const std::uint32_t added = s.group;
        if (++t.used * 2 > t.slots.size()) grow(t);
        return {added, true};
      }
      if (s.hash == h && this->name(groups_[s.group]) == name) return {s.group, false};
    }
  }

  // Takes over the groups of `later`, whose repositories this index has none
  // of: its tables move over whole. False (and nothing done) otherwise.
  bool adopt(GroupIndex& later) {
    for (const auto& [id, table] : later.tables_)
      if (tables_.count(id)) return false;
    const auto base = static_cast<std::uint32_t>(groups_.size());
    const std::size_t name_base = arena_.size();
    for (Group g : later.groups_) {
      g.name_offset += name_base;
      groups_.push_back(g);
    }
    arena_ += later.arena_;
    for (auto& [id, table] : later.tables_) {
      for (Slot& s : table.slots)
        if (s.group != kNone) s.group += base;
      tables_.emplace(id, std::move(table));
    }
    later = GroupIndex();
    return true;
  }

  std::string_view name(const Group& g) const { return std::string_view(arena_).substr(g.name_offset, g.name_length); }
  std::string_view first_ip(const Group& g) const {
    return std::string_view(arena_).substr(g.name_offset + g.name_length, g.ip_length);
  }
  std::size_t capacity() const { return groups_.capacity(); }
  std::vector<Group>& groups() { return groups_; }
  const std::vector<Group>& groups() const { return groups_; }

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

  std::unordered_map<long long, NameTable> tables_;  // node-based: references stay valid
  NameTable* current_ = nullptr;
  long long current_repo_ = 0;
  std::vector<Group> groups_;
  std::string arena_;
};

// The address of every named row after its group's first, in a compact buffer, with its group.
struct Member {
  std::size_t offset;
  std::uint32_t length;
  std::uint32_t group;
};

struct MemberList {
  std::vector<Member> members;
  std::string text;

  std::uint32_t add(std::string_view ip, std::uint32_t group) {
    members.push_back(Member{text.size(), static_cast<std::uint32_t>(ip.size()), group});
    text += ip;
    return static_cast<std::uint32_t>(members.size() - 1);
  }
  std::string_view ip(const Member& m) const { return std::string_view(text).substr(m.offset, m.length); }
};

struct Kept {
  std::uint32_t group;
  std::size_t ips_offset;  // into the shared list of distinct addresses
  std::size_t ip_count;
};

// A group's tally gains what a later group of the same host saw.
void merge_seen(Group& g, const Group& later, std::uint32_t later_latest) {
  if (later.last_seen > g.last_seen) g.latest = later_latest;  // the earlier row wins a tie
  if (later.first_seen != 0) g.first_seen = g.first_seen == 0 ? later.first_seen : std::min(g.first_seen, later.first_seen);
  if (later.last_seen != 0) g.last_seen = std::max(g.last_seen, later.last_seen);
}

}  // namespace

struct ChurnScan::State {
  explicit State(std::size_t expected_rows) : index(expected_rows) {}
  GroupIndex index;
  MemberList members;
  std::string name;  // scratch for the folded name
};

ChurnScan::ChurnScan(std::size_t expected_rows) : state_(std::make_unique<State>(expected_rows)) {}
ChurnScan::ChurnScan(ChurnScan&&) noexcept = default;
ChurnScan& ChurnScan::operator=(ChurnScan&&) noexcept = default;
ChurnScan::~ChurnScan() = default;

void ChurnScan::add(const IpRow& r) {
  State& st = *state_;
  // The DNS name wins whenever it is non-empty, even if it turns out to be all blanks.
  fold_name(r.dns.empty() ? r.netbios : r.dns, st.name);
  if (st.name.empty()) return;
  const auto [gi, added] = st.index.find_or_add(r.repository_id, st.name, r.ip);
  const std::uint32_t member = added ? kFirst : st.members.add(r.ip, gi);
  Group& g = st.index.groups()[gi];
  ++g.members;
  Group seen{};
  seen.first_seen = seen.last_seen = r.last_seen;
  merge_seen(g, seen, member);
}

void ChurnScan::append(ChurnScan&& later) {
  State& st = *state_;
  State& from = *later.state_;
  if (st.index.groups().empty() && from.index.capacity() >= st.index.capacity()) {
    std::swap(state_, later.state_);
    return;
  }
  const std::size_t later_count = from.index.groups().size();
  std::vector<std::uint32_t> moved_to(later_count);
  std::uint32_t member_base = static_cast<std::uint32_t>(st.members.members.size());
  const std::size_t text_base = st.members.text.size();
  const auto group_base = static_cast<std::uint32_t>(st.index.groups().size());
  if (st.index.adopt(from.index)) {
    // Repositories of their own (the usual case): the groups move over whole.
    for (std::size_t k = 0; k < later_count; ++k) {
      moved_to[k] = group_base + static_cast<std::uint32_t>(k);
      Group& g = st.index.groups()[moved_to[k]];
      if (g.latest < kFirst) g.latest += member_base;
    }
  } else {
    // A repository listed twice: its later rows join the groups it has, and
    // the first address of a group that already was becomes a member of it.
    std::vector<std::uint32_t> first_as(later_count, kFirst);
    for (std::size_t k = 0; k < later_count; ++k) {
      const Group& lg = from.index.groups()[k];
      const auto [gi, added] = st.index.find_or_add(lg.repository_id, from.index.name(lg), from.index.first_ip(lg));
      moved_to[k] = gi;
      if (!added) first_as[k] = st.members.add(from.index.first_ip(lg), gi);
    }
    member_base = static_cast<std::uint32_t>(st.members.members.size());
    for (std::size_t k = 0; k < later_count; ++k) {
      const Group& lg = from.index.groups()[k];
      Group& g = st.index.groups()[moved_to[k]];
      g.members += lg.members;
      const std::uint32_t latest = lg.latest == kNone ? kNone : lg.latest == kFirst ? first_as[k] : lg.latest + member_base;
      merge_seen(g, lg, latest);
    }
  }
  const std::size_t text_shift = st.members.text.size() - text_base;
  for (const Member& m : from.members.members)
    st.members.members.push_back(Member{m.offset + text_base + text_shift, m.length, moved_to[m.group]});
  st.members.text += from.members.text;
  later.state_ = std::make_unique<State>(0);
}

std::vector<ChurnGroup> ChurnScan::groups(long long min_ips_per_host) const {
  const State& st = *state_;
  const std::vector<Group>& groups = st.index.groups();
  const bool every_row = min_ips_per_host <= 1;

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
  for (std::size_t gi = 0; gi < groups.size(); ++gi)
    if (fill[gi] != kDropped) ips[fill[gi]++] = st.index.first_ip(groups[gi]);
  for (const Member& m : st.members.members) {
    if (fill[m.group] != kDropped) ips[fill[m.group]++] = st.members.ip(m);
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
    c.hostname = std::string(st.index.name(g));
    c.ip_count = static_cast<long long>(k.ip_count);
    c.ips.reserve(k.ip_count);
    for (std::size_t i = 0; i < k.ip_count; ++i) c.ips.emplace_back(ips[k.ips_offset + i]);
    c.first_seen = g.first_seen;
    c.last_seen = g.last_seen;
    c.repository_id = g.repository_id;
    if (g.latest == kFirst) c.latest_ip = std::string(st.index.first_ip(g));
    if (g.latest < kFirst) c.latest_ip = std::string(st.members.ip(st.members.members[g.latest]));
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ChurnGroup> churn_groups(const std::vector<IpRow>& rows, long long min_ips_per_host) {
  ChurnScan scan;
  for (const IpRow& r : rows) scan.add(r);
  return scan.groups(min_ips_per_host);
}

json to_json(const ChurnGroup& g) {
  return {{"hostname", g.hostname},   {"ip_count", g.ip_count},       {"ips", g.ips},
          {"first_seen", g.first_seen}, {"last_seen", g.last_seen},     {"repository_id", g.repository_id},
          {"license_impact", g.license_impact()}};
}

}  // namespace tallywick::analysis
