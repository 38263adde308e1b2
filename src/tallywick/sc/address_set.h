#pragma once
// What one stored scan result holds, kept compact: an IPv4 address as its 32
// bits, the rare address that is not one as its text, each once and sorted.
// A million addresses take 4 MB, not the 32 MB and more of their texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tallywick/sc/records.h"
#include "tallywick/sc/server_words.h"

namespace tallywick::sc {

struct HeldAddresses {
  bool read = false;
  std::vector<std::uint32_t> ipv4;  // ascending, distinct
  std::vector<std::string> other;   // not read as IPv4: ascending, distinct
  std::string error;                // why it could not be read
  ServerWords words;                // the server's own words on that, if any

  // Distinct addresses held.
  std::size_t size() const { return ipv4.size() + other.size(); }
  // Takes one address as it arrives; settle() once all have.
  void add(std::string_view ip);
  // Sorts and drops repeats.
  void settle();
};

// The same set from the addresses as the server answered them.
HeldAddresses compact(const ResultAddresses& held);
std::vector<HeldAddresses> compact(const std::vector<ResultAddresses>& held);

// The dotted quad of an IPv4 address, as parse_ipv4 reads it.
std::string ipv4_text(std::uint32_t a);

}  // namespace tallywick::sc
