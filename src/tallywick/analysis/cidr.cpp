#include "tallywick/analysis/cidr.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "tallywick/analysis/prefetch.h"
#include "tallywick/text.h"

namespace tallywick::analysis {

namespace {

constexpr std::size_t kMaxSamples = 5;

struct Network {
  std::uint32_t address;
  int prefix;
};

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

std::string dotted(std::uint32_t a) {
  std::string out;
  out.reserve(18);
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out.push_back('.');
    out += std::to_string((a >> shift) & 0xFF);
  }
  return out;
}

// Network address -> position in the tally list; open addressing keeps the
// per-row lookup to one or two cache lines.
class NetworkIndex {
 public:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  // Returns the position stored for `network`, or stores `next` and returns it.
  std::uint32_t find_or_add(std::uint32_t network, std::uint32_t next) {
    for (std::size_t i = slot_of(network);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.position == kEmpty) {
        s = Slot{network, next};
        if (++used_ * 2 > slots_.size()) grow();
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
  long long count = 0;
  std::uint32_t samples = 0;
  std::array<std::uint32_t, kMaxSamples> sample_rows{};  // indexes into rows
};

}  // namespace

int counting_prefix(int mask, const std::optional<std::string>& within) {
  std::optional<Network> scope;
  if (within && !within->empty()) scope = parse_network(text::trim(*within));
  if (scope && mask <= scope->prefix) return scope->prefix <= 30 ? scope->prefix + 2 : scope->prefix;
  return mask;
}

std::vector<CidrBucket> cidr_breakdown(const std::vector<IpRow>& rows, int mask, long long limit,
                                       const std::optional<std::string>& within) {
  if (mask < 1 || mask > 32) throw std::invalid_argument("mask must be 1..32, got " + std::to_string(mask));
  if (limit <= 0) return {};

  std::optional<Network> scope;
  if (within && !within->empty()) scope = parse_network(text::trim(*within));
  if (scope && mask <= scope->prefix) {
    // Opening a network shows it two levels finer, down to single addresses.
    mask = scope->prefix <= 30 ? scope->prefix + 2 : scope->prefix;
  }
  const std::uint32_t scope_mask = scope ? netmask(scope->prefix) : 0;
  const std::uint32_t bucket_mask = netmask(mask);

  // Networks are keyed by their address; text is made only for what is returned.
  std::vector<Tally> tallies;  // in order of first appearance
  NetworkIndex index;
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    if (i + detail::kPrefetchAhead < rows.size()) detail::prefetch_ip(rows[i + detail::kPrefetchAhead]);
    const auto address = text::parse_ipv4(rows[i].ip);
    if (!address) continue;
    if (scope && (*address & scope_mask) != scope->address) continue;
    const std::uint32_t network = *address & bucket_mask;
    const auto position = index.find_or_add(network, static_cast<std::uint32_t>(tallies.size()));
    if (position == tallies.size()) tallies.push_back(Tally{network});
    Tally& t = tallies[position];
    ++t.count;
    if (t.samples < kMaxSamples) t.sample_rows[t.samples++] = i;
  }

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
  suffix += std::to_string(mask);
  for (std::size_t k = 0; k < take; ++k) {
    const Tally& t = tallies[order[k]];
    CidrBucket b;
    b.cidr = dotted(t.network) + suffix;
    b.ip_count = t.count;
    b.sample_ips.reserve(t.samples);
    for (std::uint32_t s = 0; s < t.samples; ++s) b.sample_ips.push_back(rows[t.sample_rows[s]].ip);
    out.push_back(std::move(b));
  }
  return out;
}

json to_json(const CidrBucket& b) {
  return {{"cidr", b.cidr}, {"ip_count", b.ip_count}, {"sample_ips", b.sample_ips}};
}

}  // namespace tallywick::analysis
