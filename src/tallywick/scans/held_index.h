#pragma once
// Every address the stored results hold, once, as a small number, with each
// readable result's set as the sorted numbers of its addresses and how many
// results hold each: what the reclaim plan and the breakdown both count with,
// read once. An address counts once per repository (as the counted IPs do):
// it is the result's repository and its IPv4 number, or the rare text that
// is not IPv4 (and every address of a repository id beyond 32 bits).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tallywick/sc/address_set.h"
#include "tallywick/sc/records.h"

namespace tallywick::scans {

// Which candidates' results hold an address that no other stored result
// holds: deleting all of `results` (indices into ReclaimPlan::offered_ids)
// frees `count` such addresses. Lets a page compute the exact figure of any
// ticked set without the addresses themselves.
struct FreeableSet {
  long long count = 0;
  std::vector<std::uint32_t> results;  // ascending
};

class HeldIndex {
 public:
  HeldIndex() = default;
  // `held[i]` is what `results[i]` holds. Throws std::invalid_argument when
  // the lists differ in length.
  HeldIndex(const std::vector<sc::ScanResultRow>& results, const std::vector<sc::HeldAddresses>& held);
  // The same, taking over the address lists of `held` and leaving them empty
  // (read, error and words stay), so no address is held twice.
  static HeldIndex taking(const std::vector<sc::ScanResultRow>& results, std::vector<sc::HeldAddresses>& held);

  // Distinct (repository, address) held by a readable result.
  std::size_t size() const { return holders_.size(); }
  std::size_t results() const { return per_result_.size(); }
  // The numbers of what results[i] holds, ascending; empty when unreadable.
  const std::vector<std::uint32_t>& of(std::size_t result) const { return per_result_[result]; }
  std::uint32_t holders(std::uint32_t a) const { return holders_[a]; }
  long long repository(std::uint32_t a) const;
  // The address as IPv4, when it is kept as one; else text(a) is it.
  std::optional<std::uint32_t> ipv4(std::uint32_t a) const;
  const std::string& text(std::uint32_t a) const { return texts_[a - ips_.size()].ip; }

  struct Outcome {
    long long freed = 0;
    long long held = 0;
  };
  // Deleting exactly the results at `chosen` (readable ones, each once).
  // Not between start_adding() and the next start_adding().
  Outcome deleting(const std::vector<std::size_t>& chosen);
  // Deleting `more` on top of everything added before: the slots freed so far.
  // start_adding() begins afresh; deleting() may not be called in between.
  void start_adding();
  long long add(const std::vector<std::size_t>& more);
  // For the results at offered[k]: every address that only they hold, grouped
  // by which of them (the k) hold it.
  std::vector<FreeableSet> freeable(const std::vector<std::size_t>& offered);

 private:
  struct Repo {
    long long id;
    std::size_t begin;  // its addresses in ips_ run from here to the next one's begin
  };
  struct Text {
    long long repository_id;
    std::string ip;
  };
  void build(const std::vector<sc::ScanResultRow>& results, const std::vector<sc::HeldAddresses>& held,
             std::vector<sc::HeldAddresses>* taken);

  std::vector<Repo> repos_;                  // ascending ids
  std::vector<std::uint32_t> ips_;           // numbers 0 .. ips_.size(): each repository's, ascending
  std::vector<Text> texts_;                  // numbers from ips_.size() on
  std::vector<std::uint32_t> holders_;
  std::vector<std::vector<std::uint32_t>> per_result_;
  std::vector<std::uint32_t> scratch_;
  std::vector<std::uint32_t> touched_;
  std::vector<std::uint32_t> added_;
  long long added_freed_ = 0;
};

}  // namespace tallywick::scans
