#pragma once
// Host names kept once each, per repository, and known by a number: a million
// rows of names cost their text and some 30 bytes a name, not a string each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallywick::analysis {

class HostNames {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // The number of (repository, name), in order of first appearance, and
  // whether the name is new.
  std::pair<std::uint32_t, bool> intern(long long repository_id, std::string_view name);

  std::size_t size() const { return starts_.size(); }
  std::string_view name(std::uint32_t id) const;

  // Takes in the names of `later`, which is spent: what each of its numbers
  // became here. Names already here keep their number; new ones follow.
  std::vector<std::uint32_t> absorb(HostNames&& later);

 private:
  struct Slot {
    std::uint32_t id = kNone;
    std::uint32_t hash = 0;
  };
  // One repository's names, open addressing: rows arrive repository by
  // repository, so the table in use stays small.
  struct Table {
    std::vector<Slot> slots;
    std::size_t used = 0;
  };
  static void grow(Table& t);

  std::unordered_map<long long, Table> tables_;  // node-based: a pointer to one stays valid
  Table* current_ = nullptr;
  long long current_repo_ = 0;
  std::vector<std::size_t> starts_;  // where each name begins in text_; it ends where the next begins
  std::string text_;
};

}  // namespace tallywick::analysis
