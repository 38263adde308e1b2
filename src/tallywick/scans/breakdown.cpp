#include "tallywick/scans/breakdown.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <map>
#include <unordered_set>

#include "tallywick/analysis/zone_ranges.h"
#include "tallywick/text.h"

namespace tallywick::scans {
namespace {

constexpr std::uint8_t kUnset = 0xFF;
constexpr std::uint64_t kText = std::uint64_t{1} << 63;
constexpr std::uint64_t kStaleRow = std::uint64_t{1} << 62;
constexpr long long kNumericRepos = 1LL << 30;

// (repository, IPv4) as one number, for repositories whose id fits beside
// the two flag bits; others are kept as text.
std::optional<std::uint64_t> numeric_key(long long repo, std::uint32_t a) {
  if (repo < 0 || repo >= kNumericRepos) return std::nullopt;
  return static_cast<std::uint64_t>(repo) << 32 | a;
}

std::string text_key(long long repo, std::string_view ip) {
  std::string key = std::to_string(repo);
  key += '/';
  key += ip;
  return key;
}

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

BreakdownRows::BreakdownRows(long long stale_days, std::optional<double> now, std::size_t expected_rows)
    : stale_(stale_days, now), churn_(expected_rows) {}

std::uint64_t BreakdownRows::key_of(long long repo, std::string_view ip) {
  if (auto a = text::parse_ipv4(ip))
    if (auto k = numeric_key(repo, *a)) return *k;
  auto [it, added] = text_index_.try_emplace(text_key(repo, ip), static_cast<std::uint32_t>(texts_.size()));
  if (added) texts_.push_back({repo, std::string(ip)});
  return kText | it->second;
}

void BreakdownRows::add(const IpRow& r) {
  if (settled_) throw std::logic_error("BreakdownRows::add after settle");
  keys_.push_back(key_of(r.repository_id, r.ip) | (stale_.is_stale(r) ? kStaleRow : 0));
  churn_.add(r);
  ++rows_;
}

void BreakdownRows::append(BreakdownRows&& later) {
  if (settled_ || later.settled_) throw std::logic_error("BreakdownRows::append after settle");
  keys_.reserve(keys_.size() + later.keys_.size());
  for (std::uint64_t k : later.keys_) {
    if (k & kText) {
      const BreakdownAddress& t = later.texts_[static_cast<std::uint32_t>(k)];
      k = key_of(t.repository_id, t.ip) | (k & kStaleRow);
    }
    keys_.push_back(k);
  }
  rows_ += later.rows_;
  churn_.append(std::move(later.churn_));
  later = BreakdownRows(0, reference());
}

void BreakdownRows::settle() {
  if (settled_) return;
  settled_ = true;
  // Each key's rows side by side, earliest row first.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_key(keys_.size());
  for (std::size_t i = 0; i < keys_.size(); ++i) by_key[i] = {keys_[i] & ~kStaleRow, static_cast<std::uint32_t>(i)};
  std::sort(by_key.begin(), by_key.end());
  std::vector<std::pair<std::uint32_t, std::uint64_t>> firsts;  // first row, key with the stale mark
  for (std::size_t at = 0; at < by_key.size();) {
    const std::uint64_t key = by_key[at].first;
    const std::uint32_t first = by_key[at].second;
    std::uint64_t stale = 0;
    for (; at < by_key.size() && by_key[at].first == key; ++at) stale |= keys_[by_key[at].second] & kStaleRow;
    firsts.push_back({first, key | stale});
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>>().swap(by_key);
  std::vector<std::uint64_t>().swap(keys_);
  std::sort(firsts.begin(), firsts.end());
  listed_.reserve(firsts.size());
  flags_.reserve(firsts.size());
  sorted_.reserve(firsts.size());
  for (const auto& [first, key] : firsts) {
    sorted_.push_back({key & ~kStaleRow, static_cast<std::uint32_t>(listed_.size())});
    listed_.push_back(key & ~kStaleRow);
    flags_.push_back(key & kStaleRow ? kStale : 0);
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>>().swap(firsts);
  std::sort(sorted_.begin(), sorted_.end());

  // Every member of a churn group but the one scanned last. A group with no
  // scan time has no newer address to speak of.
  for (const analysis::ChurnGroup& g : churn_.groups(2)) {
    if (g.latest_ip.empty()) continue;
    for (const auto& ip : g.ips)
      if (ip != g.latest_ip)
        if (auto at = find(g.repository_id, ip)) flags_[*at] |= kChurn;
  }
  churn_ = analysis::ChurnScan();
}

std::optional<std::uint32_t> BreakdownRows::position(std::uint64_t key) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::make_pair(key, std::uint32_t{0}));
  if (it == sorted_.end() || it->first != key) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> BreakdownRows::find(long long repo, std::uint32_t ipv4) const {
  if (auto k = numeric_key(repo, ipv4)) return position(*k);
  auto it = text_index_.find(text_key(repo, sc::ipv4_text(ipv4)));
  if (it == text_index_.end()) return std::nullopt;
  return position(kText | it->second);
}

std::optional<std::uint32_t> BreakdownRows::find(long long repo, std::string_view ip) const {
  if (auto a = text::parse_ipv4(ip)) return find(repo, *a);
  auto it = text_index_.find(text_key(repo, ip));
  if (it == text_index_.end()) return std::nullopt;
  return position(kText | it->second);
}

BreakdownAddress BreakdownRows::address(std::size_t i) const {
  const std::uint64_t k = listed_[i];
  if (k & kText) return texts_[static_cast<std::uint32_t>(k)];
  return {static_cast<long long>(k >> 32), sc::ipv4_text(static_cast<std::uint32_t>(k))};
}

std::optional<std::uint32_t> BreakdownRows::ipv4(std::size_t i) const {
  const std::uint64_t k = listed_[i];
  if (k & kText) return text::parse_ipv4(texts_[static_cast<std::uint32_t>(k)].ip);
  return static_cast<std::uint32_t>(k);
}

Breakdown break_down(const BreakdownRows& rows, const std::vector<ScanResultRow>& results,
                     const std::vector<HeldAddresses>& held, const ReclaimPlan& plan,
                     const std::vector<ScanZone>& zones) {
  if (results.size() != held.size()) throw std::invalid_argument("break_down: one address set per result is needed");
  Breakdown b;
  const std::size_t n = rows.size();
  b.addresses = static_cast<long long>(n);
  std::vector<std::uint8_t> cause(n, kUnset);
  auto assign = [&](std::uint32_t i, Cause c) {
    if (cause[i] == kUnset) cause[i] = static_cast<std::uint8_t>(c);
  };

  // 1. The plan's candidates together free what only they hold: every
  //    readable result's holding counted once, and those of the chosen
  //    results. Numbers are counted by sorting them, the rare text by a map.
  std::unordered_set<long long> chosen;
  for (const auto& c : plan.candidates) chosen.insert(c.ids.begin(), c.ids.end());
  struct Holders {
    long long repo;
    std::string ip;
    std::uint32_t all = 0, chosen = 0;
  };
  std::map<std::string, Holders> texts;
  std::map<long long, std::vector<std::size_t>> by_repo;  // readable results whose addresses are counted as numbers
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!held[i].read) continue;
    const long long repo = results[i].repo_id;
    const bool planned = chosen.count(results[i].id) > 0;
    auto by_text = [&](std::string ip) {
      auto [it, added] = texts.try_emplace(text_key(repo, ip), Holders{repo, ip});
      ++it->second.all;
      if (planned) ++it->second.chosen;
    };
    if (numeric_key(repo, 0)) by_repo[repo].push_back(i);
    else
      for (std::uint32_t a : held[i].ipv4) by_text(sc::ipv4_text(a));
    for (const std::string& ip : held[i].other) by_text(ip);
  }
  std::vector<bool> held_by_result(n, false);
  auto settle_one = [&](std::optional<std::uint32_t> at, std::uint32_t holders, std::uint32_t planned) {
    if (at) held_by_result[*at] = true;
    if (planned == 0 || planned != holders) return;
    if (at) assign(*at, Cause::reclaim);
    else ++b.freed_not_in_rows;
  };
  // Repository by repository, so only one repository's addresses are held twice.
  std::vector<std::uint32_t> all, in_plan;
  for (const auto& [repo, in_repo] : by_repo) {
    all.clear();
    in_plan.clear();
    for (std::size_t i : in_repo) {
      all.insert(all.end(), held[i].ipv4.begin(), held[i].ipv4.end());
      if (chosen.count(results[i].id)) in_plan.insert(in_plan.end(), held[i].ipv4.begin(), held[i].ipv4.end());
    }
    std::sort(all.begin(), all.end());
    std::sort(in_plan.begin(), in_plan.end());
    std::size_t p = 0;
    for (std::size_t at = 0; at < all.size();) {
      const std::uint32_t a = all[at];
      std::uint32_t holders = 0, planned = 0;
      for (; at < all.size() && all[at] == a; ++at) ++holders;
      while (p < in_plan.size() && in_plan[p] < a) ++p;
      for (; p < in_plan.size() && in_plan[p] == a; ++p) ++planned;
      settle_one(rows.find(repo, a), holders, planned);
    }
  }
  std::vector<std::uint32_t>().swap(all);
  std::vector<std::uint32_t>().swap(in_plan);
  for (const auto& [key, h] : texts) settle_one(rows.find(h.repo, h.ip), h.all, h.chosen);

  // 2. Stale, as the stale page finds them; 3. older addresses of a host
  //    name, as the churn page groups them; 4. outside every zone range that
  //    reads (with none that reads, nothing is known to be outside);
  //    5. held by no readable stored result; 6. the rest.
  auto spans = zone_spans(zones, b.unread_ranges);
  b.zones_applied = !spans.empty();
  for (std::uint32_t i = 0; i < n; ++i) {
    auto a = rows.ipv4(i);
    if (!a) ++b.not_ipv4;
    if (rows.stale(i)) assign(i, Cause::stale);
    if (rows.churn(i)) assign(i, Cause::churn);
    if (a && b.zones_applied && !inside(spans, *a)) assign(i, Cause::outside_zones);
    if (!held_by_result[i]) assign(i, Cause::no_result);
    assign(i, Cause::current);
  }

  b.cause_of.reserve(n);
  for (std::uint8_t c : cause) {
    b.cause_of.push_back(static_cast<Cause>(c));
    ++b.counts[c];
  }
  return b;
}

Breakdown break_down(const BreakdownInput& in, BreakdownRows* rows_out) {
  if (in.results.size() != in.held.size())
    throw std::invalid_argument("break_down: one address set per result is needed");
  BreakdownRows rows(in.stale_days, in.now, in.rows.size());
  for (const IpRow& r : in.rows) rows.add(r);
  rows.settle();
  Breakdown b = break_down(rows, in.results, sc::compact(in.held), in.plan, in.zones);
  if (rows_out) *rows_out = std::move(rows);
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
