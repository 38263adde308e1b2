/*
 * Tallies rows by the IPv4 network their address falls in and returns the fullest networks with a
 * few sample addresses each. An address is masked to the counting prefix, and a hash index turns
 * the masked value into the position of that network's tally. The samples of all networks share
 * one list and one text buffer and are chained per network. Scans of consecutive runs are merged
 * by appending them in row order.
 */
#include "tallywick/analysis/cidr.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "tallywick/sc/address_set.h"
#include "tallywick/text.h"

namespace tallywick::analysis {

namespace {

constexpr std::size_t kMaxSamples = 5;

struct Network {
  std::uint32_t address;
  int prefix;
};

// Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined. Prefix 24
// gives 0xFFFFFF00.
std::uint32_t netmask(int prefix) { return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The prefix length that a dotted-quad mask stands for: a netmask first (so the
// all-zero and all-ones masks are /0 and /32), then a hostmask.
std::optional<int> prefix_of_mask(std::uint32_t m) {
  const int ones = std::popcount(m);
  if (m == netmask(ones)) return ones;
  const std::uint32_t inverted = ~m;
  const int host_ones = std::popcount(inverted);
  if (inverted == netmask(host_ones)) return host_ones;
  return std::nullopt;
}

std::optional<int> parse_prefix(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (std::all_of(s.begin(), s.end(), is_digit)) {
    // Leading zeros are dropped, so "024" reads as 24 and "000" as 0. At most two digits reach
    // std::stoi, which therefore cannot go out of range; "33" and "100" are refused.
    const std::size_t nonzero = s.find_first_not_of('0');
    if (nonzero == std::string_view::npos) return 0;
    const std::string_view digits = s.substr(nonzero);
    if (digits.size() > 2) return std::nullopt;
    const int value = std::stoi(std::string(digits));
    if (value > 32) return std::nullopt;
    return value;
  }
  if (auto m = text::parse_ipv4(s)) return prefix_of_mask(*m);
  return std::nullopt;
}

// An address with an optional "/prefix", "/netmask" or "/hostmask"; host bits are
// allowed and cleared.
std::optional<Network> parse_network(std::string_view s) {
  const std::size_t slash = s.find('/');
  const auto address = text::parse_ipv4(s.substr(0, slash));
  if (!address) return std::nullopt;
  int prefix = 32;
  if (slash != std::string_view::npos) {
    const auto p = parse_prefix(s.substr(slash + 1));
    if (!p) return std::nullopt;
    prefix = *p;
  }
  return Network{*address & netmask(prefix), prefix};
}

// Network address -> position in the tally list; open addressing keeps the
// per-row lookup to one or two cache lines.
class NetworkIndex {
 public:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  // Returns the position stored for `network`, or stores `next` and returns it.
  std::uint32_t find_or_add(std::uint32_t network, std::uint32_t next) {
    // Probing ends because at least half the slots stay free: the 513th network in a table of 1024
    // doubles it.
    for (std::size_t i = slot_of(network);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.position == kEmpty) {
        s = Slot{network, next};
        if (++used_ * 2 > slots_.size()) grow();
        // If grow ran, it has replaced slots_, so `s` may no longer be read.
        return next;
      }
      if (s.network == network) return s.position;
    }
  }

 private:
  struct Slot {
    std::uint32_t network = 0;
    std::uint32_t position = kEmpty;
  };

  std::size_t slot_of(std::uint32_t network) const {
    // The multiplication carries the address's high bits into the bits used here. Networks counted
    // at /16 end in 16 zero bits, so masking them directly would send them all to slot 0 of a
    // 1024-slot table.
    return static_cast<std::size_t>((network * 0x9E3779B97F4A7C15ULL) >> 32) & mask_;
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.position == kEmpty) continue;
      std::size_t i = slot_of(s.network);
      while (slots_[i].position != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_ = std::vector<Slot>(1024);
  std::size_t mask_ = 1023;
  std::size_t used_ = 0;
};

struct Tally {
  std::uint32_t network;
  std::uint32_t samples = 0;
  long long count = 0;
  std::uint32_t first_sample = 0;  // samples of a network sit side by side once it is full
};

// A sample: its address text in the scan's text buffer, and its row's repository.
struct Sample {
  std::size_t offset;
  std::uint32_t length;
  std::uint32_t next = kNoSample;  // the network's next sample
  long long repository_id;

  static constexpr std::uint32_t kNoSample = 0xFFFFFFFFu;
};

}  // namespace

struct CidrScan::State {
  int mask;
  std::optional<Network> scope;
  std::uint32_t scope_mask = 0;
  std::uint32_t bucket_mask = 0;
  // Networks are keyed by their address; text is made only for what is returned.
  std::vector<Tally> tallies;  // in order of first appearance
  std::vector<std::uint32_t> last_sample;  // per tally
  NetworkIndex index;
  std::vector<Sample> samples;
  std::string text;

  // Merges one tally of another scan: `n` is added in full, while samples are copied only up to
  // kMaxSamples. With 3 samples here and 4 there, the first 2 of those 4 are taken. `first` is
  // null for a network without samples.
  void count(std::uint32_t network, long long n, const Sample* first, const State* from) {
    const auto position = index.find_or_add(network, static_cast<std::uint32_t>(tallies.size()));
    // A position equal to the list's size means the network is new, since that size was the
    // position offered to the index.
    if (position == tallies.size()) {
      tallies.push_back(Tally{network});
      last_sample.push_back(Sample::kNoSample);
    }
    Tally& t = tallies[position];
    t.count += n;
    for (const Sample* s = first; s && t.samples < kMaxSamples;
         s = s->next == Sample::kNoSample ? nullptr : &from->samples[s->next]) {
      add_sample(position, std::string_view(from->text).substr(s->offset, s->length), s->repository_id);
    }
  }

  void add_sample(std::uint32_t position, std::string_view ip, long long repository_id) {
    Tally& t = tallies[position];
    const auto at = static_cast<std::uint32_t>(samples.size());
    samples.push_back(Sample{text.size(), static_cast<std::uint32_t>(ip.size()), Sample::kNoSample, repository_id});
    text.append(ip);
    if (t.samples == 0) {
      t.first_sample = at;
    } else {
      samples[last_sample[position]].next = at;
    }
    last_sample[position] = at;
    ++t.samples;
  }
};

CidrScan::CidrScan(int mask, const std::optional<std::string>& within) : state_(std::make_unique<State>()) {
  if (mask < 1 || mask > 32) throw std::invalid_argument("mask must be 1..32, got " + std::to_string(mask));
  State& st = *state_;
  if (within && !within->empty()) st.scope = parse_network(text::trim(*within));
  // Opening a network shows it two levels finer, down to single addresses.
  st.mask = counting_prefix(mask, within);
  st.scope_mask = st.scope ? netmask(st.scope->prefix) : 0;
  st.bucket_mask = netmask(st.mask);
}

// Defined here, where State is complete, as unique_ptr needs for deleting it. A moved-from scan
// holds no state and must be assigned to before it is used again.
CidrScan::CidrScan(CidrScan&&) noexcept = default;
CidrScan& CidrScan::operator=(CidrScan&&) noexcept = default;
CidrScan::~CidrScan() = default;

void CidrScan::add(const IpRow& r) {
  State& st = *state_;
  const auto address = text::parse_ipv4(r.ip);
  if (!address) return;
  if (st.scope && (*address & st.scope_mask) != st.scope->address) return;
  const std::uint32_t network = *address & st.bucket_mask;
  const auto position = st.index.find_or_add(network, static_cast<std::uint32_t>(st.tallies.size()));
  if (position == st.tallies.size()) {
    st.tallies.push_back(Tally{network});
    st.last_sample.push_back(Sample::kNoSample);
  }
  Tally& t = st.tallies[position];
  ++t.count;
  if (t.samples < kMaxSamples) st.add_sample(position, r.ip, r.repository_id);
}

void CidrScan::append(CidrScan&& later) {
  State& from = *later.state_;
  // An empty scan just trades states, which also brings over the mask and scope of `later`; this
  // is one reason both must have been built alike.
  if (state_->tallies.empty()) {
    std::swap(state_, later.state_);
    return;
  }
  // Going through the tallies in their order of first appearance puts networks new to this scan
  // after its own, as one scan over all the rows would.
  for (const Tally& t : from.tallies)
    state_->count(t.network, t.count, t.samples ? &from.samples[t.first_sample] : nullptr, &from);
}

std::vector<CidrBucket> CidrScan::buckets(long long limit) const {
  if (limit <= 0) return {};
  const State& st = *state_;
  const std::vector<Tally>& tallies = st.tallies;
  // Largest counts first; equal counts keep the order in which they were met.
  // The index breaks ties, which makes the partial sort stable.
  std::vector<std::uint32_t> order(tallies.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    return tallies[a].count != tallies[b].count ? tallies[a].count > tallies[b].count : a < b;
  };
  const std::size_t take = static_cast<std::size_t>(std::min<long long>(limit, static_cast<long long>(order.size())));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(), before);

  std::vector<CidrBucket> out;
  out.reserve(take);
  std::string suffix(1, '/');
  suffix += std::to_string(st.mask);
  for (std::size_t k = 0; k < take; ++k) {
    const Tally& t = tallies[order[k]];
    CidrBucket b;
    b.cidr = sc::ipv4_text(t.network) + suffix;
    b.ip_count = t.count;
    b.sample_ips.reserve(t.samples);
    std::uint32_t s = t.samples ? t.first_sample : Sample::kNoSample;
    for (; s != Sample::kNoSample; s = st.samples[s].next) {
      b.sample_ips.emplace_back(std::string_view(st.text).substr(st.samples[s].offset, st.samples[s].length));
      b.sample_repository_ids.push_back(st.samples[s].repository_id);
    }
    out.push_back(std::move(b));
  }
  return out;
}

int counting_prefix(int mask, const std::optional<std::string>& within) {
  std::optional<Network> scope;
  if (within && !within->empty()) scope = parse_network(text::trim(*within));
  // A mask no longer than the scope's prefix would give a single bucket, so counting goes two bits
  // finer: mask 24 within a /24 counts at 26, for up to four buckets. Within a /31 or /32 it
  // counts at the scope's own prefix.
  if (scope && mask <= scope->prefix) return scope->prefix <= 30 ? scope->prefix + 2 : scope->prefix;
  return mask;
}

std::optional<std::string> within_network(const std::optional<std::string>& within) {
  if (!within || within->empty()) return std::nullopt;
  auto scope = parse_network(text::trim(*within));
  if (!scope || scope->prefix == 0) return std::nullopt;
  return sc::ipv4_text(scope->address) + "/" + std::to_string(scope->prefix);
}

std::vector<CidrBucket> cidr_breakdown(const std::vector<IpRow>& rows, int mask, long long limit,
                                       const std::optional<std::string>& within) {
  // Built before the limit is tested, so a mask out of range throws even when the limit is 0.
  CidrScan scan(mask, within);
  if (limit <= 0) return {};
  for (const IpRow& r : rows) scan.add(r);
  return scan.buckets(limit);
}

json to_json(const CidrBucket& b) {
  return {{"cidr", b.cidr}, {"ip_count", b.ip_count}, {"sample_ips", b.sample_ips}};
}

}  // namespace tallywick::analysis
