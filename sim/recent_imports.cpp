/*
 * Adds two scan results, with the hosts they found, to the first repository of an estate, and
 * reports how many addresses each stored result was the first to bring. Both parts rest on bit
 * masks: a result takes one bit within its repository, and a host's seen mask collects the bits of
 * the results that hold it. Appending must keep masks, host order, result indices and totals in
 * step, because the report reads them as they stand.
 */
#include "recent_imports.h"

#include <algorithm>
#include <string>

namespace sim {
namespace {

// One result appended to repository `ri`, holding `fresh` new hosts from
// `first_ip` on (every third address) and the first `old` present hosts.
void append(Estate& e, int ri, ScanResult res, uint32_t first_ip, int fresh, int old, Role role, NameStyle style,
            uint32_t name_base) {
  Repository& r = e.repos[ri];
  const int bit = static_cast<int>(r.results.size());
  if (bit >= 63) return;  // no room in the masks
  // Ids are position plus one, so id 5 sits at e.results[4]; freed_by looks results up that way.
  res.id = static_cast<int64_t>(e.results.size()) + 1;
  res.repo = ri;
  res.bit = bit;
  const uint64_t mask = 1ULL << bit;
  int marked = 0;
  // Runs before the new hosts are added, so none of them is counted towards `old`.
  for (auto& h : r.hosts)
    if (marked < old && present(r, h) && !h.timeless) {
      h.seen |= mask;
      ++marked;
    }
  for (int k = 0; k < fresh; ++k) {
    Host h;
    h.ip = first_ip + static_cast<uint32_t>(k) * 3;
    // An address the repository already has is skipped, so fewer than `fresh` hosts may be added.
    if (find_host(r, h.ip) >= 0) continue;
    h.name_no = name_base + static_cast<uint32_t>(k);
    h.role = role;
    h.style = style;
    h.os = kNoOs;
    h.has_mac = false;
    h.seen = mask;
    r.hosts.push_back(h);
  }
  std::sort(r.hosts.begin(), r.hosts.end(), [](const Host& a, const Host& b) { return a.ip < b.ip; });
  // Counted from the masks, since either loop above may come up short of its target.
  int held = 0;
  for (const auto& h : r.hosts)
    if (h.seen & mask) ++held;
  res.scanned_ips = held;
  r.live |= mask;
  // The index is the size before the push below, so these two lines must keep their order.
  r.results.push_back(static_cast<int>(e.results.size()));
  e.results.push_back(std::move(res));
}

ScanResult result(std::string name, std::string description, int64_t finish, int64_t scan_id, std::string scan_name) {
  ScanResult s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.status = "Completed";
  s.start = finish - 1800;
  s.finish = finish;
  s.import_start = finish + 60;
  s.import_finish = finish + 300;
  s.scan_id = scan_id;
  s.scan_name = std::move(scan_name);
  s.owner = "j.miller";
  return s;
}

}  // namespace

void add_recent_imports(Estate& e) {
  if (e.repos.empty()) return;
  const int64_t day = 86400, midnight = e.params.now / day * day;
  int64_t scan_ids = 0;
  for (const auto& s : e.results) scan_ids = std::max(scan_ids, s.scan_id);
  // Read before either append, so both sizes follow the original count: n = 2000 gives 50 new and
  // 33 old hosts for the import, 1000 and 40 for the sweep.
  const int n = static_cast<int>(e.repos[0].hosts.size());
  // A CMDB export imported by hand: a few dozen machines no scan had reached.
  append(e, 0,
         result("Asset Import - CMDB export", "Imported by hand from the CMDB", midnight - 4 * day + 10 * 3600, 0, ""),
         10u << 24 | 249u << 16 | 1u, std::max(10, n / 40), std::max(5, n / 60), Role::Workstation, NameStyle::Both,
         900000);
  // A discovery scan whose range was mistyped as a whole /16 of the guest network.
  append(e, 0,
         result("Discovery Sweep 10.250.0.0/16 (typo)", "Meant 10.250.0.0/24", midnight - 2 * day + 14 * 3600,
                scan_ids + 1, "Discovery Sweep 10.250.0.0/16 (typo)"),
         10u << 24 | 250u << 16 | 1u, std::max(200, n / 2), std::max(5, n / 50), Role::Camera, NameStyle::None,
         910000);
  // default_licensed_ips works from this total, so it has to include the hosts just added.
  e.initial_total = 0;
  for (const auto& r : e.repos) e.initial_total += present_count(r);
}

ojson arrivals_of(const Estate& e) {
  ojson out = ojson::array();
  for (const auto& s : e.results) {
    if (s.deleted) continue;
    const Repository& r = e.repos[s.repo];
    // The finish must be strictly earlier, which leaves out the result itself and ties.
    uint64_t before = 0;
    for (int idx : r.results) {
      const ScanResult& o = e.results[idx];
      if (!o.deleted && o.finish < s.finish) before |= 1ULL << o.bit;
    }
    int held = 0, fresh = 0;
    for (const auto& h : r.hosts) {
      const uint64_t m = effective(r, h);
      if (!(m >> s.bit & 1)) continue;
      ++held;
      // With m = 0b101 and before = 0b011, bit 0 is shared, so the address is held but not new.
      if (!(m & before)) ++fresh;
    }
    out.push_back(ojson{{"id", s.id}, {"name", s.name}, {"finish", s.finish}, {"held", held}, {"new_addresses", fresh}});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ojson& a, const ojson& b) { return a["new_addresses"].get<int>() > b["new_addresses"].get<int>(); });
  return ojson{{"results", out}};
}

}  // namespace sim
