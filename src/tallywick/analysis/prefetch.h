#pragma once
// Cache hints for walks over large row lists. An IpRow spans several cache
// lines; asking for the rows a few steps ahead hides most of the memory wait.
#include <cstddef>

#include "tallywick/sc/records.h"

namespace tallywick::analysis::detail {

using sc::IpRow;

inline constexpr std::size_t kPrefetchAhead = 6;

inline void prefetch_row(const IpRow& r) {
  const char* p = reinterpret_cast<const char*>(&r);
  for (std::size_t off = 0; off < sizeof(IpRow); off += 64) __builtin_prefetch(p + off);
}

// The text of the longer names, which live outside the row (asked for once the
// row itself has arrived).
inline void prefetch_texts(const IpRow& r) {
  __builtin_prefetch(r.dns.data());
  __builtin_prefetch(r.os.data());
  __builtin_prefetch(r.netbios.data());
}

// Only the line holding the address text (short texts are stored in place).
inline void prefetch_ip(const IpRow& r) { __builtin_prefetch(&r.ip); }

}  // namespace tallywick::analysis::detail
