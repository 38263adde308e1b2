/*
 * Reads range texts into closed IPv4 intervals and compares those intervals between zones.
 * parse_ipv4_ranges splits a text at its commas and passes each piece to one_range; a single
 * unreadable piece rejects the whole text. check_zone_ranges parses each range, adds up its
 * addresses, then sweeps all intervals in address order, using the zone and range index carried by
 * each one to write overlaps back to the right check.
 */
#include "tallywick/analysis/zone_ranges.h"

#include <algorithm>
#include <string_view>

#include "tallywick/text.h"

namespace tallywick::analysis {

namespace {

std::optional<std::uint32_t> number(std::string_view s, std::uint32_t max) {
  // Three digits at most keep v below 1000, so the sum cannot overflow before it is compared with
  // max.
  if (s.empty() || s.size() > 3) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<Ipv4Span> one_range(std::string_view s) {
  s = text::trim(s);
  if (auto slash = s.find('/'); slash != std::string_view::npos) {
    auto base = text::parse_ipv4(text::trim(s.substr(0, slash)));
    auto prefix = number(text::trim(s.substr(slash + 1)), 32);
    if (!base || !prefix) return std::nullopt;
    std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
    return Ipv4Span{*base & mask, (*base & mask) | ~mask};
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    auto first = text::parse_ipv4(text::trim(s.substr(0, dash)));
    std::string_view end = text::trim(s.substr(dash + 1));
    if (!first) return std::nullopt;
    std::optional<std::uint32_t> last = text::parse_ipv4(end);
    if (!last) {
      auto tail = number(end, 255);
      if (!tail) return std::nullopt;
      last = (*first & 0xFFFFFF00u) | *tail;
    }
    // Guarantees first <= last, which the address count in check_zone_ranges needs to avoid
    // wrapping.
    if (*last < *first) return std::nullopt;
    return Ipv4Span{*first, *last};
  }
  auto single = text::parse_ipv4(s);
  if (!single) return std::nullopt;
  return Ipv4Span{*single, *single};
}

}  // namespace

std::optional<std::vector<Ipv4Span>> parse_ipv4_ranges(std::string_view text) {
  std::vector<Ipv4Span> out;
  std::size_t start = 0;
  // After a trailing comma start equals the size; that still yields a valid empty piece, which is
  // skipped like any other.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string_view piece = text::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      auto span = one_range(piece);
      if (!span) return std::nullopt;
      out.push_back(*span);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::vector<RangeCheck>> check_zone_ranges(const std::vector<ScanZone>& zones) {
  struct Interval {
    std::uint32_t first, last;
    std::size_t zone, range;
  };
  std::vector<std::vector<RangeCheck>> out(zones.size());
  std::vector<Interval> all;
  for (std::size_t z = 0; z < zones.size(); ++z) {
    for (std::size_t r = 0; r < zones[z].ranges.size(); ++r) {
      RangeCheck c;
      c.text = zones[z].ranges[r];
      if (auto spans = parse_ipv4_ranges(c.text)) {
        c.known = true;
        for (const auto& s : *spans) {
          c.addresses += std::uint64_t{s.last} - s.first + 1;
          all.push_back({s.first, s.last, z, r});
        }
        c.wide = c.addresses > kSlash16;
      }
      out[z].push_back(std::move(c));
    }
  }
  // Sorted by start, each interval only meets the ones that start before it ends.
  std::stable_sort(all.begin(), all.end(), [](const Interval& a, const Interval& b) { return a.first < b.first; });
  auto note = [&](const Interval& a, const Interval& b) {
    // Several intervals of the same two zones can meet, so a zone index is added once only.
    auto& list = out[a.zone][a.range].overlaps;
    if (std::find(list.begin(), list.end(), b.zone) == list.end()) list.push_back(b.zone);
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Both ends are included, so ranges that share a single address overlap. The first start
    // beyond this end stops the loop, as later ones start no earlier.
    for (std::size_t j = i + 1; j < all.size() && all[j].first <= all[i].last; ++j) {
      if (all[i].zone == all[j].zone) continue;
      note(all[i], all[j]);
      note(all[j], all[i]);
    }
  }
  // The sweep meets zones in address order, so the indexes still need sorting.
  for (auto& zone : out)
    for (auto& c : zone) std::sort(c.overlaps.begin(), c.overlaps.end());
  return out;
}

}  // namespace tallywick::analysis
