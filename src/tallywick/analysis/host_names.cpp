/*
 * Gives each pair of repository and name a number and keeps the text of the names end to end in
 * one buffer. Each repository has its own hash table, but the numbers come from one sequence, so
 * the same name in two repositories gets two of them. intern finds or adds a name, name reads its
 * text back, and absorb merges a second collection and reports how its numbers changed.
 */
#include "tallywick/analysis/host_names.h"

#include <functional>

namespace tallywick::analysis {

namespace {

constexpr std::size_t kInitialSlots = 1024;

std::uint32_t name_hash(std::string_view name) {
  const std::uint64_t h = std::hash<std::string_view>{}(name);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

// `id` must be below size(). The view points into text_, so a later intern or absorb can leave it
// dangling.
std::string_view HostNames::name(std::uint32_t id) const {
  const std::size_t start = starts_[id];
  const std::size_t end = id + 1 < starts_.size() ? starts_[id + 1] : text_.size();
  return std::string_view(text_).substr(start, end - start);
}

std::pair<std::uint32_t, bool> HostNames::intern(long long repository_id, std::string_view name) {
  if (current_ == nullptr || repository_id != current_repo_) {
    current_ = &tables_[repository_id];
    current_repo_ = repository_id;
    if (current_->slots.empty()) current_->slots.resize(kInitialSlots);
  }
  Table& t = *current_;
  const std::uint32_t h = name_hash(name);
  const std::size_t mask = t.slots.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = t.slots[i];
    if (s.id == kNone) {
      s.id = static_cast<std::uint32_t>(starts_.size());
      s.hash = h;
      starts_.push_back(text_.size());
      text_.append(name);
      // Copied out because grow replaces the slots that `s` refers to.
      const std::uint32_t added = s.id;
      if (++t.used * 2 > t.slots.size()) grow(t);
      return {added, true};
    }
    if (s.hash == h && this->name(s.id) == name) return {s.id, false};
  }
}

void HostNames::grow(Table& t) {
  std::vector<Slot> old(t.slots.size() * 2);
  old.swap(t.slots);
  const std::size_t mask = t.slots.size() - 1;
  for (const Slot& s : old) {
    if (s.id == kNone) continue;
    std::size_t i = s.hash & mask;
    while (t.slots[i].id != kNone) i = (i + 1) & mask;
    t.slots[i] = s;
  }
}

std::vector<std::uint32_t> HostNames::absorb(HostNames&& later) {
  std::vector<std::uint32_t> moved(later.size(), kNone);
  bool apart = true;  // repositories of their own, the usual case: the tables move over whole
  for (const auto& [id, table] : later.tables_) apart = apart && !tables_.count(id);
  if (apart && tables_.empty()) {
    // Nothing is held here yet, so the swap keeps each number as it was.
    for (std::size_t k = 0; k < moved.size(); ++k) moved[k] = static_cast<std::uint32_t>(k);
    std::swap(*this, later);
  } else if (apart) {
    // With 3 names here, numbers 0 and 1 of `later` become 3 and 4; their text starts shift by the
    // length of the text already held.
    const auto base = static_cast<std::uint32_t>(starts_.size());
    const std::size_t text_base = text_.size();
    for (std::size_t k = 0; k < moved.size(); ++k) {
      moved[k] = base + static_cast<std::uint32_t>(k);
      starts_.push_back(text_base + later.starts_[k]);
    }
    text_ += later.text_;
    for (auto& [id, table] : later.tables_) {
      for (Slot& s : table.slots)
        if (s.id != kNone) s.id += base;
      tables_.emplace(id, std::move(table));
    }
  } else {
    // A repository listed twice: its later names join those it has. In the
    // later one's order, so new names keep their order of first appearance.
    std::vector<long long> repo_of(later.size());
    for (const auto& [id, table] : later.tables_)
      for (const Slot& s : table.slots)
        if (s.id != kNone) repo_of[s.id] = id;
    for (std::size_t k = 0; k < moved.size(); ++k)
      moved[k] = intern(repo_of[k], later.name(static_cast<std::uint32_t>(k))).first;
  }
  // Makes the next intern look its table up again instead of relying on a pointer kept from before
  // the merge.
  current_ = nullptr;
  later = HostNames();
  return moved;
}

}  // namespace tallywick::analysis
