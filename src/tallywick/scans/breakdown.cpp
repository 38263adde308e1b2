/*
 * Sorts each distinct (repository, address) pair of the IP rows into one cause. Rows are packed
 * into 64-bit keys as they are added, separately filled runs are joined with append, and settle
 * then folds the rows into distinct addresses in order of first appearance, with stale and churn
 * flags. Lookups by position or by address work on that settled form, so add and append throw once
 * it exists and break_down throws before it does. break_down joins the settled addresses with an
 * index of what each stored result holds, the reclaim plan and the zone ranges, and the first
 * cause that applies wins.
 */
#include "tallywick/scans/breakdown.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "tallywick/analysis/text_fold.h"
#include "tallywick/analysis/zone_ranges.h"
#include "tallywick/text.h"

namespace tallywick::scans {
namespace {

constexpr std::uint8_t kUnset = 0xFF;
// The top three bits of a key are flags. kText says that the low 32 bits are an index into texts_;
// the two row marks belong to single rows and must be masked off before keys are compared as
// addresses.
constexpr std::uint64_t kText = std::uint64_t{1} << 63;
constexpr std::uint64_t kStaleRow = std::uint64_t{1} << 62;
constexpr std::uint64_t kChurnRow = std::uint64_t{1} << 61;
constexpr std::uint64_t kRowMarks = kStaleRow | kChurnRow;
constexpr long long kNumericRepos = 1LL << 29;
constexpr std::uint32_t kNoName = analysis::HostNames::kNone;

// (repository, IPv4) as one number, for repositories whose id fits beside
// the three flag bits; others are kept as text.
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
      // A range that is not understood is reported and adds no span, so addresses that only it
      // covers can count as outside the zones.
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
    // Sorted by start, a span can only overlap the last merged one: 10-20 and 15-30 become 10-30.
    // The max keeps the longer end when a span lies wholly inside its predecessor. The result is
    // disjoint and ascending, which inside relies on.
    if (!merged.empty() && s.first <= merged.back().last) merged.back().last = std::max(merged.back().last, s.last);
    else merged.push_back(s);
  }
  return merged;
}

// Room for `more`, growing by half at least, so that many short runs appended
// one by one do not copy the rows again each time.
template <class T>
void room_for(std::vector<T>& v, std::size_t more) {
  // With capacity 100, size 90 and 20 more to come, this reserves 150 rather than the 110 needed.
  if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, v.capacity() + v.capacity() / 2));
}

bool inside(const std::vector<analysis::Ipv4Span>& spans, std::uint32_t a) {
  // Finds the first span that starts after the address. As the spans are disjoint and sorted, the
  // one before it is the only one that can hold the address; when there is none before it, the
  // address is outside.
  auto it = std::upper_bound(spans.begin(), spans.end(), a,
                             [](std::uint32_t v, const analysis::Ipv4Span& s) { return v < s.first; });
  return it != spans.begin() && a <= std::prev(it)->last;
}

}  // namespace

BreakdownRows::BreakdownRows(long long stale_days, std::optional<double> now, std::size_t expected_rows)
    : stale_(stale_days, now) {
  // Room never filled is never touched and takes no memory.
  keys_.reserve(expected_rows);
  row_name_.reserve(expected_rows);
}

// An IPv4 address in a repository that fits gets a numeric key; the rest are interned in texts_,
// where a repeated pair gets its first index again. Such an index means something only within this
// object, which is why append has to translate it.
std::uint64_t BreakdownRows::key_of(long long repo, std::string_view ip) {
  if (auto a = text::parse_ipv4(ip))
    if (auto k = numeric_key(repo, *a)) return *k;
  auto [it, added] = text_index_.try_emplace(text_key(repo, ip), static_cast<std::uint32_t>(texts_.size()));
  if (added) texts_.push_back({repo, std::string(ip)});
  return kText | it->second;
}

void BreakdownRows::add(const IpRow& r) {
  if (settled_) throw std::logic_error("BreakdownRows::add after settle");
  // Taken before the push, so it is the index of this row in both keys_ and row_name_, which grow
  // in step.
  const auto row = static_cast<std::uint32_t>(keys_.size());
  keys_.push_back(key_of(r.repository_id, r.ip) | (stale_.is_stale(r) ? kStaleRow : 0));
  // The host name as the churn page groups rows: the DNS name whenever it is
  // non-empty, folded; the latest row is the earliest of those scanned last.
  analysis::fold_name(r.dns.empty() ? r.netbios : r.dns, folded_);
  std::uint32_t name = kNoName;
  if (!folded_.empty()) {
    name = names_.intern(r.repository_id, folded_).first;
    // A number equal to the size is a name met for the first time, so both per-name vectors grow
    // by one and stay indexed by name number.
    if (name == latest_row_.size()) {
      latest_row_.push_back(kNoName);
      latest_seen_.push_back(0);
    }
    // Strictly greater, so the earlier row stays the latest on a tie. As the stored time starts at
    // 0, a row with last_seen 0 does not become the latest, and a name with only such rows keeps
    // kNoName.
    if (r.last_seen > latest_seen_[name]) {
      latest_seen_[name] = r.last_seen;
      latest_row_[name] = row;
    }
  }
  row_name_.push_back(name);
  ++rows_;
}

void BreakdownRows::append(BreakdownRows&& later) {
  if (settled_ || later.settled_) throw std::logic_error("BreakdownRows::append after settle");
  // The capacity test keeps room already reserved here: when this object has the larger buffer,
  // the rows are copied into it instead of swapping it away.
  if (rows_ == 0 && texts_.empty() && names_.size() == 0 && later.keys_.capacity() >= keys_.capacity()) {
    // The first run: taken over whole, without a copy.
    std::swap(keys_, later.keys_);
    std::swap(texts_, later.texts_);
    std::swap(text_index_, later.text_index_);
    std::swap(names_, later.names_);
    std::swap(row_name_, later.row_name_);
    std::swap(latest_row_, later.latest_row_);
    std::swap(latest_seen_, later.latest_seen_);
    std::swap(rows_, later.rows_);
    later = BreakdownRows(0, reference());
    return;
  }
  // Must be read before the rows are copied in: it is what turns a row number of the later run
  // into one of this object.
  const auto base = static_cast<std::uint32_t>(keys_.size());
  room_for(keys_, later.keys_.size());
  for (std::uint64_t k : later.keys_) {
    if (k & kText) {
      const BreakdownAddress& t = later.texts_[static_cast<std::uint32_t>(k)];
      // The text index is that of the later run, so the address is interned again here. The row's
      // marks are carried over as they were set, not worked out anew.
      k = key_of(t.repository_id, t.ip) | (k & kRowMarks);
    }
    keys_.push_back(k);
  }
  rows_ += later.rows_;
  // Maps each name number of the later run to its number here. The per-name vectors are widened
  // right after, so that names new to this object start without a latest row before the times are
  // compared.
  const std::vector<std::uint32_t> moved = names_.absorb(std::move(later.names_));
  latest_row_.resize(names_.size(), kNoName);
  latest_seen_.resize(names_.size(), 0);
  // Earlier rows win a tie, and these come after.
  for (std::size_t k = 0; k < moved.size(); ++k)
    if (later.latest_row_[k] != kNoName && later.latest_seen_[k] > latest_seen_[moved[k]]) {
      latest_seen_[moved[k]] = later.latest_seen_[k];
      latest_row_[moved[k]] = later.latest_row_[k] + base;
    }
  room_for(row_name_, later.row_name_.size());
  for (std::uint32_t n : later.row_name_) row_name_.push_back(n == kNoName ? kNoName : moved[n]);
  later = BreakdownRows(0, reference());
}

// Can be called repeatedly; calls after the first do nothing. The row vectors are released as soon
// as they have been used, so the order of the steps matters: marks need the names, grouping needs
// the marks.
void BreakdownRows::settle() {
  if (settled_) return;
  settled_ = true;
  // A named row whose address is not that of its name's latest row is an
  // older address of the host (so its group holds two or more). Decided
  // first, so the names are let go before the sorting below takes its room.
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    const std::uint32_t name = row_name_[i];
    if (name == kNoName) continue;
    const std::uint32_t latest = latest_row_[name];
    if (latest != kNoName && (keys_[i] & ~kRowMarks) != (keys_[latest] & ~kRowMarks)) keys_[i] |= kChurnRow;
  }
  names_ = analysis::HostNames();
  std::vector<std::uint32_t>().swap(row_name_);
  std::vector<std::uint32_t>().swap(latest_row_);
  std::vector<long long>().swap(latest_seen_);

  // Each key's rows side by side, earliest row first.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_key(keys_.size());
  for (std::size_t i = 0; i < keys_.size(); ++i) by_key[i] = {keys_[i] & ~kRowMarks, static_cast<std::uint32_t>(i)};
  std::sort(by_key.begin(), by_key.end());
  std::vector<std::pair<std::uint32_t, std::uint64_t>> firsts;  // first row, key with the rows' marks
  for (std::size_t at = 0; at < by_key.size();) {
    const std::uint64_t key = by_key[at].first;
    const std::uint32_t first = by_key[at].second;
    std::uint64_t marks = 0;
    // The marks of all rows of an address are joined, so one stale or churned row is enough to
    // flag the whole address.
    for (; at < by_key.size() && by_key[at].first == key; ++at) marks |= keys_[by_key[at].second] & kRowMarks;
    firsts.push_back({first, key | marks});
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>>().swap(by_key);
  std::vector<std::uint64_t>().swap(keys_);
  // Back from key order to the order in which the addresses first appeared in the rows; positions
  // in listed_ and flags_ follow it.
  std::sort(firsts.begin(), firsts.end());
  listed_.reserve(firsts.size());
  flags_.reserve(firsts.size());
  sorted_.reserve(firsts.size());
  for (const auto& [first, key] : firsts) {
    sorted_.push_back({key & ~kRowMarks, static_cast<std::uint32_t>(listed_.size())});
    listed_.push_back(key & ~kRowMarks);
    flags_.push_back(static_cast<std::uint8_t>((key & kStaleRow ? kStale : 0) | (key & kChurnRow ? kChurn : 0)));
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>>().swap(firsts);
  std::sort(sorted_.begin(), sorted_.end());
}

std::optional<std::uint32_t> BreakdownRows::position(std::uint64_t key) const {
  // Each key stands once in sorted_, and 0 is the lowest position, so the search lands on the
  // key's own entry if there is one. The key must come without row marks.
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::make_pair(key, std::uint32_t{0}));
  if (it == sorted_.end() || it->first != key) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> BreakdownRows::find(long long repo, std::uint32_t ipv4) const {
  if (auto k = numeric_key(repo, ipv4)) return position(*k);
  // A repository id too large for a numeric key has its IPv4 addresses stored as text, so the
  // number is written out to look it up.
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
  // Keys in listed_ carry no row marks, so the upper half of a numeric key is the repository id as
  // it stands.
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
  return break_down(rows, results, HeldIndex(results, held), plan, zones);
}

Breakdown break_down(const BreakdownRows& rows, const std::vector<ScanResultRow>& results, const HeldIndex& index,
                     const ReclaimPlan& plan, const std::vector<ScanZone>& zones) {
  if (!rows.settled()) throw std::invalid_argument("break_down: the rows are not settled");
  if (results.size() != index.results()) throw std::invalid_argument("break_down: the index is of other results");
  Breakdown b;
  const std::size_t n = rows.size();
  b.addresses = static_cast<long long>(n);
  std::vector<std::uint8_t> cause(n, kUnset);
  // Writes only to an address that has no cause yet, so the order of the calls below is the
  // precedence of the causes.
  auto assign = [&](std::uint32_t i, Cause c) {
    if (cause[i] == kUnset) cause[i] = static_cast<std::uint8_t>(c);
  };

  // 1. The plan's candidates together free what only they hold: the
  //    addresses every one of whose holders is a chosen result.
  std::unordered_set<long long> chosen;
  // A set, so a result named by several candidates is counted once as a holder.
  for (const auto& c : plan.candidates) chosen.insert(c.ids.begin(), c.ids.end());
  std::vector<std::uint32_t> planned(index.size(), 0);
  for (std::size_t i = 0; i < results.size(); ++i)
    if (chosen.count(results[i].id))
      for (std::uint32_t a : index.of(i)) ++planned[a];
  std::vector<bool> held_by_result(n, false);
  for (std::uint32_t a = 0; a < index.size(); ++a) {
    const long long repo = index.repository(a);
    const auto ip = index.ipv4(a);
    const auto at = ip ? rows.find(repo, *ip) : rows.find(repo, index.text(a));
    if (at) held_by_result[*at] = true;
    // Held by results 3 and 8 with only 3 chosen, an address has planned 1 against 2 holders and
    // is not freed. It is already noted as held by then, which the no_result step needs.
    if (planned[a] == 0 || planned[a] != index.holders(a)) continue;
    if (at) assign(*at, Cause::reclaim);
    else ++b.freed_not_in_rows;
  }
  std::vector<std::uint32_t>().swap(planned);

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
    // Catches whatever is left, so no kUnset remains to be used as an index into counts below.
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
  // Handed over only after the breakdown has been made from the rows; positions in cause_of are
  // positions in these rows.
  if (rows_out) *rows_out = std::move(rows);
  return b;
}

namespace {
// Indexed by the numeric value of Cause, so the order here must follow the enumerators; both
// lookups below depend on it.
constexpr std::array<const char*, kCauseCount> kKeys = {"reclaim", "stale", "churn", "outside_zones", "no_result",
                                                        "current"};
}

const char* cause_key(Cause c) { return kKeys[static_cast<std::size_t>(c)]; }

// The match is exact, case included; an unknown key gives nothing.
std::optional<Cause> cause_from_key(std::string_view key) {
  for (std::size_t i = 0; i < kCauseCount; ++i)
    if (key == kKeys[i]) return static_cast<Cause>(i);
  return std::nullopt;
}

}  // namespace tallywick::scans
