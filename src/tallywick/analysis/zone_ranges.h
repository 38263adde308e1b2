#pragma once
// What each scan zone range covers: how many addresses, whether it is wider
// than a /16, and which other zones' ranges it overlaps. Over-wide and
// overlapping zones draw unwanted addresses into the scans.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/sc/records.h"

namespace tallywick::analysis {

using sc::ScanZone;

// One IPv4 interval, both ends included.
struct Ipv4Span {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// Reads a single address, a CIDR network (host bits allowed), "a-b" with two
// addresses, or "a-n" with the last field of the end only. A text holding
// commas is read as a list of those. Nothing for any other form (IPv6, names).
std::optional<std::vector<Ipv4Span>> parse_ipv4_ranges(std::string_view text);

struct RangeCheck {
  std::string text;                    // the range as the zone lists it
  bool known = false;                  // read as IPv4 by parse_ipv4_ranges
  std::uint64_t addresses = 0;         // addresses covered (0 when not known)
  bool wide = false;                   // more addresses than a /16 holds
  std::vector<std::size_t> overlaps;   // indexes of other zones with an overlapping range, ascending
};

inline constexpr std::uint64_t kSlash16 = 65536;

// One list per zone, one check per range, in the zones' and ranges' order.
std::vector<std::vector<RangeCheck>> check_zone_ranges(const std::vector<ScanZone>& zones);

}  // namespace tallywick::analysis
