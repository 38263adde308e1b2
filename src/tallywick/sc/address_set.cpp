/*
 * Turns a scan result's address texts into sorted, distinct lists, numbers for IPv4 and text for
 * the rest, and turns a number back into a dotted quad.
 */
#include "tallywick/sc/address_set.h"

#include <algorithm>

#include "tallywick/text.h"

namespace tallywick::sc {

void HeldAddresses::add(std::string_view ip) {
  if (auto n = text::parse_ipv4(ip)) ipv4.push_back(*n);
  else other.emplace_back(ip);
}

void HeldAddresses::settle() {
  std::sort(ipv4.begin(), ipv4.end());
  // unique drops only neighbouring repeats, so the sort must come first.
  ipv4.erase(std::unique(ipv4.begin(), ipv4.end()), ipv4.end());
  ipv4.shrink_to_fit();
  std::sort(other.begin(), other.end());
  other.erase(std::unique(other.begin(), other.end()), other.end());
}

HeldAddresses compact(const ResultAddresses& held) {
  HeldAddresses out;
  out.read = held.read;
  out.error = held.error;
  out.words = held.words;
  // An unread result keeps its error and words but gets no addresses.
  if (!held.read) return out;
  for (const std::string& ip : held.ips) out.add(ip);
  out.settle();
  return out;
}

std::vector<HeldAddresses> compact(const std::vector<ResultAddresses>& held) {
  std::vector<HeldAddresses> out;
  out.reserve(held.size());
  for (const auto& h : held) out.push_back(compact(h));
  return out;
}

std::string ipv4_text(std::uint32_t a) {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out.push_back('.');
    out += std::to_string((a >> shift) & 0xFF);
  }
  return out;
}

}  // namespace tallywick::sc
