#include "tallywick/scans/breakdown.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "tallywick/analysis/churn.h"
#include "tallywick/analysis/row_links.h"
#include "tallywick/analysis/stale.h"
#include "tallywick/analysis/zone_ranges.h"
#include "tallywick/text.h"

namespace tallywick::scans {
namespace {

constexpr std::uint8_t kUnset = 0xFF;

// (repository, IP) keys: IPv4 by number, anything else by its text, as the
// reclaim plan keys them.
class AddressKeys {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  std::uint32_t find(long long repo, std::string_view ip) const {
    if (auto n = numeric(repo, ip)) {
      auto it = numeric_.find(*n);
      return it == numeric_.end() ? kNone : it->second;
    }
    auto it = text_.find(text_key(repo, ip));
    return it == text_.end() ? kNone : it->second;
  }
  // The key's index, added as `fresh` when it is new.
  std::pair<std::uint32_t, bool> add(long long repo, std::string_view ip, std::uint32_t fresh) {
    if (auto n = numeric(repo, ip)) {
      auto [it, added] = numeric_.try_emplace(*n, fresh);
      return {it->second, added};
    }
    auto [it, added] = text_.try_emplace(text_key(repo, ip), fresh);
    return {it->second, added};
  }
  void reserve(std::size_t n) { numeric_.reserve(n); }

 private:
  static std::optional<std::uint64_t> numeric(long long repo, std::string_view ip) {
    if (repo < 0 || repo > 0xFFFFFFFFLL) return std::nullopt;
    auto n = text::parse_ipv4(ip);
    if (!n) return std::nullopt;
    return static_cast<std::uint64_t>(repo) << 32 | *n;
  }
  static std::string text_key(long long repo, std::string_view ip) {
    std::string key = std::to_string(repo);
    key += '/';
    key += ip;
    return key;
  }
  std::unordered_map<std::uint64_t, std::uint32_t> numeric_;
  std::unordered_map<std::string, std::uint32_t> text_;
};

// Sorted, merged IPv4 spans of every zone range that reads.
std::vector<analysis::Ipv4Span> zone_spans(const std::vector<ScanZone>& zones, std::vector<UnreadZoneRange>& unread) {
  std::vector<analysis::Ipv4Span> spans;
  auto checks = analysis::check_zone_ranges(zones);
  for (std::size_t z = 0; z < zones.size(); ++z) {
    for (const auto& c : checks[z]) {
      if (!c.known) {
        unread.push_back({zones[z].id, zones[z].name, c.text});
        continue;
      }
      if (auto read = analysis::parse_ipv4_ranges(c.text)) spans.insert(spans.end(), read->begin(), read->end());
    }
  }
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<analysis::Ipv4Span> merged;
  for (const auto& s : spans) {
    if (!merged.empty() && s.first <= merged.back().last) merged.back().last = std::max(merged.back().last, s.last);
    else merged.push_back(s);
  }
  return merged;
}

bool inside(const std::vector<analysis::Ipv4Span>& spans, std::uint32_t a) {
  auto it = std::upper_bound(spans.begin(), spans.end(), a,
                             [](std::uint32_t v, const analysis::Ipv4Span& s) { return v < s.first; });
  return it != spans.begin() && a <= std::prev(it)->last;
}

}  // namespace

Breakdown break_down(const BreakdownInput& in) {
  if (in.results.size() != in.held.size())
    throw std::invalid_argument("break_down: one address set per result is needed");
  Breakdown b;
  AddressKeys keys;
  keys.reserve(in.rows.size());
  std::vector<std::uint8_t> cause;
  for (const IpRow& r : in.rows) {
    auto fresh = static_cast<std::uint32_t>(b.listed.size());
    if (keys.add(r.repository_id, r.ip, fresh).second) b.listed.push_back({r.repository_id, r.ip});
  }
  cause.assign(b.listed.size(), kUnset);
  b.addresses = static_cast<long long>(b.listed.size());
  auto assign = [&](std::uint32_t i, Cause c) {
    if (i != AddressKeys::kNone && cause[i] == kUnset) cause[i] = static_cast<std::uint8_t>(c);
  };

  // 1. The plan's candidates together free what only they hold: count every
  //    readable result's holding once, and those of the chosen results.
  std::unordered_set<long long> chosen;
  for (const auto& c : in.plan.candidates) chosen.insert(c.ids.begin(), c.ids.end());
  struct Holders {
    std::uint32_t all = 0, chosen = 0;
  };
  AddressKeys held_keys;
  std::vector<Holders> holders;
  std::vector<std::uint32_t> row_index;  // of each held key, kNone when no row holds it
  std::vector<std::uint32_t> mine;
  for (std::size_t i = 0; i < in.results.size(); ++i) {
    if (!in.held[i].read) continue;
    const long long repo = in.results[i].repo_id;
    const bool in_plan = chosen.count(in.results[i].id) > 0;
    mine.clear();
    for (const std::string& ip : in.held[i].ips) {
      auto [k, added] = held_keys.add(repo, ip, static_cast<std::uint32_t>(holders.size()));
      if (added) {
        holders.emplace_back();
        row_index.push_back(keys.find(repo, ip));
      }
      mine.push_back(k);
    }
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    for (std::uint32_t k : mine) {
      ++holders[k].all;
      if (in_plan) ++holders[k].chosen;
    }
  }
  for (std::size_t k = 0; k < holders.size(); ++k) {
    if (holders[k].chosen == 0 || holders[k].chosen != holders[k].all) continue;
    if (row_index[k] == AddressKeys::kNone) ++b.freed_not_in_rows;
    else assign(row_index[k], Cause::reclaim);
  }

  // 2. Stale, as the stale page finds them.
  for (const auto& s : analysis::stale_ips(in.rows, in.stale_days, in.now))
    assign(keys.find(s.repository_id, s.ip), Cause::stale);

  // 3. Every member of a churn group but the one scanned last. A group with no
  //    scan time has no newer address to speak of.
  auto groups = analysis::churn_groups(in.rows, 2);
  auto latest = analysis::latest_addresses(in.rows, groups);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (latest[g].empty()) continue;
    for (const auto& ip : groups[g].ips)
      if (ip != latest[g]) assign(keys.find(groups[g].repository_id, ip), Cause::churn);
  }

  // 4. Outside every zone range that reads. With none that reads, nothing is
  //    known to be outside.
  auto spans = zone_spans(in.zones, b.unread_ranges);
  b.zones_applied = !spans.empty();
  for (std::size_t i = 0; i < b.listed.size(); ++i) {
    auto a = text::parse_ipv4(b.listed[i].ip);
    if (!a) {
      ++b.not_ipv4;
      continue;
    }
    if (b.zones_applied && !inside(spans, *a)) assign(static_cast<std::uint32_t>(i), Cause::outside_zones);
  }

  // 5. Held by no readable stored result; 6. the rest.
  std::vector<bool> held_by_result(b.listed.size(), false);
  for (std::uint32_t r : row_index)
    if (r != AddressKeys::kNone) held_by_result[r] = true;
  for (std::size_t i = 0; i < b.listed.size(); ++i) {
    if (!held_by_result[i]) assign(static_cast<std::uint32_t>(i), Cause::no_result);
    assign(static_cast<std::uint32_t>(i), Cause::current);
  }

  b.cause_of.reserve(cause.size());
  for (std::uint8_t c : cause) {
    b.cause_of.push_back(static_cast<Cause>(c));
    ++b.counts[c];
  }
  return b;
}

namespace {
constexpr std::array<const char*, kCauseCount> kKeys = {"reclaim", "stale", "churn", "outside_zones", "no_result",
                                                        "current"};
}

const char* cause_key(Cause c) { return kKeys[static_cast<std::size_t>(c)]; }

std::optional<Cause> cause_from_key(std::string_view key) {
  for (std::size_t i = 0; i < kCauseCount; ++i)
    if (key == kKeys[i]) return static_cast<Cause>(i);
  return std::nullopt;
}

}  // namespace tallywick::scans
