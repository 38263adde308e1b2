/*
 * Builds a simulated scan estate from a seed and answers questions about it. Each repository
 * numbers its scan results as bits in order of start time; a host's seen mask says which results
 * found it, and the repository's live mask says which are still stored. Names, times and findings
 * are not kept but worked out on demand from those masks and from hashes, so deleting a result
 * clears one bit and later answers follow from it. Generation has a fixed order: sizes,
 * repositories, server-wide result ids, the bit-to-result tables, and last the scan definitions.
 */
#include "estate.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "recent_imports.h"

namespace sim {
namespace {

// Hashes two values into one, to seed generators and to derive stable values without drawing from
// a stream. The arguments are not interchangeable: mix(a, b) and mix(b, a) differ in general.
// Overflow wraps, as unsigned arithmetic does.
uint64_t mix(uint64_t a, uint64_t b) {
  uint64_t z = a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// splitmix64: small, fast and identical on every platform.
class Rng {
 public:
  explicit Rng(uint64_t s) : s_(s) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Both ends are included: range(5, 30) takes the draw modulo 26 and adds 5. hi must not be below
  // lo, as hi = lo - 1 would divide by zero.
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }
  // Keeps the upper 53 bits, as many as a double holds exactly, and divides by 2 to the power 53.
  // The result can be 0 but never reaches 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  // Uses up one draw whatever p is, so changing a probability does not by itself shift the draws
  // that follow.
  bool chance(double p) { return unit() < p; }

 private:
  uint64_t s_;
};

struct RepoTemplate {
  const char* name;
  const char* description;
  const char* type;
  const char* domain;
};

// Taken by position for the first repositories; later ones get numbered site names and a type from
// kTypeCycle.
const RepoTemplate kRepoTemplates[] = {
    {"Corporate LAN", "Head office workstations and servers", "Local", "corp.example.com"},
    {"DMZ", "Internet-facing services", "Local", "dmz.example.net"},
    {"Branch Offices", "Synchronised from the branch office console", "Remote", "branch.example.com"},
    {"Datacenter", "Production server farm", "Local", "dc.example.com"},
    {"Legacy Import", "Archive imported from the retired console", "Offline", "legacy.example.org"},
};
const char* const kTypeCycle[] = {"Local", "Local", "Remote", "Local", "Offline"};

struct OsEntry {
  const char* name;
  const char* cpe;
};
// Host::os stores a position in this table, and pick_os names positions as plain numbers.
// Reordering or inserting rows would change the system of existing roles, for instance give
// printers another entry than 7.
const OsEntry kOs[] = {
    {"Microsoft Windows 10 Enterprise", "cpe:/o:microsoft:windows_10"},
    {"Microsoft Windows 11 Pro", "cpe:/o:microsoft:windows_11"},
    {"Microsoft Windows Server 2019 Standard", "cpe:/o:microsoft:windows_server_2019"},
    {"Microsoft Windows Server 2012 R2 Standard", "cpe:/o:microsoft:windows_server_2012:r2"},
    {"Linux Kernel 5.15 on Ubuntu 22.04", "cpe:/o:canonical:ubuntu_linux:22.04"},
    {"Linux Kernel 4.18 on Red Hat Enterprise Linux 8", "cpe:/o:redhat:enterprise_linux:8"},
    {"Apple Mac OS X 13.4", "cpe:/o:apple:mac_os_x:13.4"},
    {"HP LaserJet Printer", ""},
    {"VMware ESXi 7.0", "cpe:/o:vmware:esxi:7.0"},
    {"Axis Network Camera", ""},
};

const char* role_prefix(Role r) {
  switch (r) {
    case Role::Workstation: return "ws";
    case Role::Server: return "srv";
    case Role::Printer: return "prn";
    case Role::Laptop: return "laptop";
    case Role::Lab: return "lab";
    case Role::Agent: return "agent";
    case Role::Camera: return "cam";
  }
  return "host";
}

// Returns a position in kOs that suits the role, or kNoOs for about 8 percent of hosts, as if
// detection had failed. The number of draws depends on the role, so changing a role's case shifts
// what the same generator yields afterwards.
uint8_t pick_os(Rng& rng, Role role) {
  if (rng.chance(0.08)) return kNoOs;
  switch (role) {
    case Role::Workstation: return static_cast<uint8_t>(rng.range(0, 1));
    case Role::Server: {
      static const uint8_t c[] = {2, 3, 4, 5, 8};
      return c[rng.range(0, 4)];
    }
    case Role::Printer: return 7;
    case Role::Laptop: return rng.chance(0.8) ? static_cast<uint8_t>(rng.range(0, 1)) : 6;
    case Role::Lab: return static_cast<uint8_t>(rng.range(0, 8));
    case Role::Agent: return static_cast<uint8_t>(rng.range(2, 5));
    case Role::Camera: return 9;
  }
  return kNoOs;
}

// The format must hold exactly one conversion for a long. Text beyond 63 characters is cut off.
std::string fmt(const char* f, long a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a);
  return buf;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Newest and oldest result in a mask, since bits follow start time. For binary 10110 these give 4
// and 1. The mask must not be zero: top_bit would return -1 and low_bit 64, neither of which is a
// usable position.
int top_bit(uint64_t m) { return 63 - std::countl_zero(m); }
int low_bit(uint64_t m) { return std::countr_zero(m); }

// The sighting pattern a host is given. Active hosts are in the latest nightly run, New ones in
// the last one or two, Retired ones in neither of the last two. Stale hosts appear in the
// discovery sweep alone, Timeless ones in the passive import alone, and Churn addresses share
// laptops that move between them.
enum class Cat : uint8_t { Active, Churn, Retired, New, Stale, Timeless };

// What each planned run of a repository stands for, before bits are known.
enum class Kind : uint8_t { Nightly, Credentialed, Discovery, Import, Pci, Failed };

// A result before its bit is known. Sorting by start time moves the entries about, so kind and run
// are what leads back from a sorted position to its purpose.
struct Planned {
  ScanResult res;
  Kind kind;
  int run;  // position among the runs of its scan, oldest first
};

// Start of the UTC day that lies the given number of days before now. With now = 200000 and days =
// 1, 200000 / 86400 is 2, and (2 - 1) * 86400 is 86400.
int64_t midnight_minus(int64_t now, int days) { return (now / 86400 - days) * 86400; }

// Fills repository ri with n hosts and appends its results to out, still without ids. scan_ids is
// shared by all repositories, so the calls must run in order. Nearly all choices come from one
// generator, so an added or removed draw changes everything drawn after it. The address plan has
// room for 256 * 254 = 65024 hosts.
void generate_repo(Estate& e, int ri, int n, std::vector<ScanResult>& out, int64_t& scan_ids) {
  const auto& p = e.params;
  Repository& repo = e.repos[ri];
  const int64_t id = ri + 1;
  // Seeded from the estate's seed and the repository id, so a repository's draws do not depend on
  // how many repositories come before it.
  Rng rng(mix(p.seed, static_cast<uint64_t>(id)));

  repo.id = id;
  if (ri < static_cast<int>(std::size(kRepoTemplates))) {
    const auto& t = kRepoTemplates[ri];
    repo.name = t.name;
    repo.description = t.description;
    repo.type = t.type;
    repo.domain = t.domain;
  } else {
    repo.name = fmt("Site %02ld", id);
    repo.description = fmt("Regional site %02ld", id);
    repo.type = kTypeCycle[ri % 5];
    repo.domain = fmt("site%02ld.example.org", id);
  }
  repo.data_format = "IPv4";
  repo.reports_zero = (id == 2);
  repo.created = midnight_minus(p.now, rng.range(400, 800)) + rng.range(0, 86399);
  repo.last_generate = p.now - rng.range(600, 7200);
  // Local repositories keep last_sync at its default. Remote ones synchronised between half an
  // hour and four hours ago, Offline ones months ago.
  if (repo.type == "Remote") repo.last_sync = p.now - rng.range(1800, 14400);
  else if (repo.type == "Offline") repo.last_sync = midnight_minus(p.now, rng.range(150, 260)) + 3600;

  // Address plan: one /16 per repository, /24 subnets of very uneven fill.
  const uint32_t base = id == 2 ? (172u << 24 | 16u << 16) : (10u << 24 | static_cast<uint32_t>(id) << 16);
  std::vector<uint32_t> addrs;
  addrs.reserve(n);
  int remaining = n, used = 0;
  for (int oct = 0; oct < 256 && remaining > 0; ++oct) {
    const int left_after = 255 - oct;
    // A subnet may be left out only while the remaining addresses need at most half the room after
    // it. In the last subnet left_after is 0, so nothing still to be placed can be skipped.
    if (remaining * 2 <= left_after * 254 && rng.chance(0.3)) continue;  // an unused subnet
    // The first three subnets are one full, one nearly empty, one in between,
    // so every repository shows both extremes; the rest are drawn.
    const double u = used < 3 ? (used == 0 ? 0.1 : used == 1 ? 0.9 : 0.3) : rng.unit();
    ++used;
    int fill = u < 0.2 ? rng.range(200, 254) : u < 0.45 ? rng.range(40, 150) : u < 0.8 ? rng.range(5, 30) : rng.range(1, 4);
    // Takes at least what the later subnets could not hold, then no more than 254 or what remains.
    // Both limits together place all n addresses, and fill stays at 1 or more for the division
    // below.
    fill = std::max(fill, remaining - left_after * 254);
    fill = std::min({fill, 254, remaining});
    // Spreads the addresses evenly. With fill = 100 the step is 2 and the span 99 * 2 + 1 = 199,
    // so start runs from 0 to 55 and the highest last octet is 1 + 55 + 198 = 254. Octets 0 and
    // 255 are not used. Addresses come out in ascending order, which find_host depends on.
    const int step = 254 / fill;
    const int start = rng.range(0, 254 - ((fill - 1) * step + 1));
    for (int i = 0; i < fill; ++i)
      addrs.push_back(base | static_cast<uint32_t>(oct) << 8 | static_cast<uint32_t>(1 + start + i * step));
    remaining -= fill;
  }

  // Categories. Stale hosts sit in the highest subnets (a decommissioned lab),
  // DHCP churn in one contiguous pool, the others scattered.
  auto part = [&](int pct) {
    // Integer percentage, raised to 1 where it rounds to nothing. For 40 hosts, 2 percent is 0 and
    // becomes 1, so the category still occurs.
    int v = n * pct / 100;
    return (v == 0 && n >= 30) ? 1 : v;
  };
  int n_stale = part(6), n_churn = part(8), n_retired = part(5), n_new = part(4), n_timeless = part(2);
  // With fewer than 30 hosts all of them are Active, since the special groups would take too large
  // a share.
  if (n < 30) n_stale = n_churn = n_retired = n_new = n_timeless = 0;
  if (n_churn == 1) n_churn = 2;
  std::vector<Cat> cat(n, Cat::Active);
  for (int i = n - n_stale; i < n; ++i) cat[i] = Cat::Stale;
  // Starts the pool two fifths of the way into what is neither stale nor churn. For 1600 hosts, 96
  // are stale and 128 churn, so it starts at 1376 * 2 / 5 = 550 and ends at 677.
  const int churn_at = (n - n_stale - n_churn) * 2 / 5;
  for (int i = churn_at; i < churn_at + n_churn; ++i) cat[i] = Cat::Churn;
  auto scatter = [&](int count, Cat c) {
    // Picks again when a host already has a category. The guard ends the loop after 50 tries per
    // host, so a crowded repository may get fewer than count but cannot hang.
    for (int placed = 0, guard = 0; placed < count && guard < n * 50; ++guard) {
      int i = rng.range(0, n - 1);
      if (cat[i] != Cat::Active) continue;
      cat[i] = c;
      ++placed;
    }
  };
  scatter(n_retired, Cat::Retired);
  scatter(n_new, Cat::New);
  scatter(n_timeless, Cat::Timeless);

  // Planned scan results of this repository.
  std::vector<Planned> plan;
  static const int kNightlyDays[] = {1, 2, 3, 8, 15, 22, 29, 36};
  // The range is tied to code further on: at most 8, the length of kNightlyDays, and at least 4,
  // because Retired and New hosts reach back to k_nightly - 3 and k_nightly - 2.
  const int k_nightly = id == 2 ? 7 : rng.range(4, 8);
  static const char* const kOwners[] = {"secops", "j.miller", "scan-svc"};
  auto owner = [&] { return std::string(kOwners[rng.range(0, 2)]); };
  // Adds one result with its times in sequence: start, finish, import start, import finish. The
  // start falls between 01:00 and 01:40 UTC on its day. The duration grows with the host count:
  // 1600 hosts take 900 + 800 plus up to 600 seconds, and 18000 seconds is the ceiling.
  auto planned = [&](Kind kind, int run, std::string name, std::string desc, int days, int64_t scan_id,
                     std::string scan_name, bool cred, const char* status) {
    Planned pl;
    pl.kind = kind;
    pl.run = run;
    ScanResult& r = pl.res;
    r.name = std::move(name);
    r.description = std::move(desc);
    r.status = status;
    r.start = midnight_minus(p.now, days) + 3600 + rng.range(0, 2400);
    const int dur = std::min(18000, 900 + n / 2 + rng.range(0, 600));
    r.finish = r.start + dur;
    r.import_start = r.finish + rng.range(30, 120);
    r.import_finish = r.import_start + rng.range(60, 600);
    r.repo = ri;
    r.credentialed = cred;
    r.scan_id = scan_id;
    r.scan_name = std::move(scan_name);
    r.owner = owner();
    plan.push_back(std::move(pl));
  };
  {
    // All nightly runs share one scan id, which is how scan_definitions later folds them into a
    // single definition.
    const int64_t sid = ++scan_ids;
    const std::string nm = "Nightly " + repo.name;
    for (int k = 0; k < k_nightly; ++k) {
      const bool partial = (id == 1 && k == 1);
      // Run 0 is the oldest, so the day table is read backwards. With 4 nightly runs, runs 0 to 3
      // took place 8, 3, 2 and 1 days ago.
      planned(Kind::Nightly, k, nm, "Discovery and vulnerability scan of " + repo.name, kNightlyDays[k_nightly - 1 - k],
              sid, nm, false, partial ? "Partial" : "Completed");
    }
  }
  {
    const int64_t sid = ++scan_ids;
    const std::string nm = "Credentialed Audit - " + repo.name;
    planned(Kind::Credentialed, 0, nm, "Authenticated patch audit", 40, sid, nm, true, "Completed");
    planned(Kind::Credentialed, 1, nm, "Authenticated patch audit", 10, sid, nm, true, "Completed");
  }
  {
    const int64_t sid = ++scan_ids;
    const std::string nm = "Discovery Sweep " + ip_text(base) + "/16";
    planned(Kind::Discovery, 0, nm, "One-off sweep of the whole range", rng.range(120, 300), sid, nm, false, "Completed");
  }
  // Scan id 0 marks a result that no scan produced, and scan_definitions passes over it.
  planned(Kind::Import, 0, "Passive Asset Import - " + repo.name, "Imported from the passive listener", 50, 0, "", false,
          "Completed");
  if (id == 1) {
    int64_t sid = ++scan_ids;
    planned(Kind::Pci, 0, "Quarterly PCI Scan", "Cardholder data environment", 70, sid, "Quarterly PCI Scan", false,
            "Completed");
    // The aborted run takes up a bit like any other result, but no host is given that bit, so its
    // scanned_ips stays 0.
    sid = ++scan_ids;
    planned(Kind::Failed, 0, "Ad-hoc Web App Scan", "Aborted: scanner unreachable", 5, sid, "Ad-hoc Web App Scan",
            false, "Error");
  }
  // Bits are handed out in this order, so a higher bit means a later start. top_bit and low_bit
  // stand for newest and oldest on that ground. At most 14 results are planned here, well within
  // 64 bits.
  std::stable_sort(plan.begin(), plan.end(), [](const Planned& a, const Planned& b) { return a.res.start < b.res.start; });
  // From here on nightly[k], cred[k], disc, import and pci hold bit numbers. pci stays -1 where
  // the repository has no such scan, and that is tested before use.
  std::vector<int> nightly(k_nightly), cred(2);
  int disc = 0, import = 0, pci = -1;
  for (int b = 0; b < static_cast<int>(plan.size()); ++b) {
    plan[b].res.bit = b;
    switch (plan[b].kind) {
      case Kind::Nightly: nightly[plan[b].run] = b; break;
      case Kind::Credentialed: cred[plan[b].run] = b; break;
      case Kind::Discovery: disc = b; break;
      case Kind::Import: import = b; break;
      case Kind::Pci: pci = b; break;
      case Kind::Failed: break;
    }
    repo.live |= 1ULL << b;
    if (plan[b].res.credentialed) repo.credentialed |= 1ULL << b;
  }
  auto bit = [](int b) { return 1ULL << b; };

  // Hosts.
  uint32_t counters[7] = {0, 0, 0, 0, 0, 0, 0};
  // Counts from 1 separately for each role, so role and number together name one machine within
  // the repository.
  auto next_no = [&](Role r) { return ++counters[static_cast<int>(r)]; };
  repo.hosts.resize(n);
  // Hosts take over the ascending order of addrs; the vector must stay sorted by address for the
  // binary search in find_host.
  for (int i = 0; i < n; ++i) repo.hosts[i].ip = addrs[i];

  // DHCP lease chains: one laptop on several addresses, each seen by a
  // contiguous stretch of nightly runs, the newest address by the latest run.
  {
    std::vector<int> pool;
    for (int i = churn_at; i < churn_at + n_churn; ++i) pool.push_back(i);
    // Shuffles the pool so that the addresses of one laptop are usually not neighbours.
    for (int i = static_cast<int>(pool.size()) - 1; i > 0; --i) std::swap(pool[i], pool[rng.range(0, i)]);
    size_t at = 0;
    int group = 0;
    while (at < pool.size()) {
      // Length of this chain: two to four addresses, but no more than the nightly runs or the
      // addresses left.
      int g = std::min({rng.range(2, 4), k_nightly, static_cast<int>(pool.size() - at)});
      // Takes in a single leftover address rather than leave it alone: with 5 left and 4 drawn,
      // the chain becomes 5. The cap below undoes this where there are only 4 nightly runs, and
      // the last address then forms a chain of its own.
      if (pool.size() - at - g == 1) ++g;
      g = std::min(g, k_nightly);
      if (g < 2) g = static_cast<int>(pool.size() - at);  // a last short chain
      // Cuts the nightly runs into g stretches by choosing g - 1 different cut points. With 7
      // runs, g = 3 and cuts at 2 and 5, the list becomes 0, 2, 5, 7: the first address is seen by
      // runs 0 and 1, the second by 2 to 4, the third by 5 and 6.
      std::vector<int> cuts;
      for (int c = 1; c < k_nightly; ++c) cuts.push_back(c);
      for (int c = static_cast<int>(cuts.size()) - 1; c > 0; --c) std::swap(cuts[c], cuts[rng.range(0, c)]);
      cuts.resize(std::max(0, std::min(g - 1, static_cast<int>(cuts.size()))));
      std::sort(cuts.begin(), cuts.end());
      cuts.insert(cuts.begin(), 0);
      cuts.push_back(k_nightly);
      // Drawn once per chain. The same number, role and MAC setting on all its addresses yield the
      // same name and MAC address, which is what shows them to be one machine.
      const uint32_t no = next_no(Role::Laptop);
      const NameStyle style = rng.chance(0.8) ? NameStyle::Both : NameStyle::NetbiosOnly;
      const uint8_t os = pick_os(rng, Role::Laptop);
      const bool mac = rng.chance(0.9);
      for (int m = 0; m < g; ++m) {
        Host& h = repo.hosts[pool[at + m]];
        h.role = Role::Laptop;
        h.name_no = no;
        // In every fifth chain whose style is Both, the first and oldest address reports its DNS
        // name in capitals with a trailing space. A plain text comparison would not match it with
        // the rest of the chain.
        h.style = (style == NameStyle::Both && group % 5 == 0 && m == 0) ? NameStyle::ShoutedDns : style;
        h.os = os;
        h.has_mac = mac;
        const int from = cuts[std::min(m, static_cast<int>(cuts.size()) - 2)];
        const int to = cuts[std::min(m + 1, static_cast<int>(cuts.size()) - 1)];
        for (int k = from; k < std::max(to, from + 1) && k < k_nightly; ++k) h.seen |= bit(nightly[k]);
      }
      at += g;
      ++group;
    }
  }

  for (int i = 0; i < n; ++i) {
    Host& h = repo.hosts[i];
    // The lease chains above have already filled in these hosts, and going through here would
    // overwrite their shared identity.
    if (cat[i] == Cat::Churn) continue;
    const double u = rng.unit();
    switch (cat[i]) {
      case Cat::Stale: h.role = u < 0.7 ? Role::Lab : Role::Workstation; break;
      case Cat::Timeless: h.role = Role::Agent; break;
      default:
        // Shares for ordinary hosts: 55 percent workstations, 25 servers, 10 printers, 5 laptops
        // and 5 cameras.
        h.role = u < 0.55 ? Role::Workstation : u < 0.8 ? Role::Server : u < 0.9 ? Role::Printer : u < 0.95 ? Role::Laptop
                                                                                                         : Role::Camera;
    }
    h.name_no = next_no(h.role);
    const double s = rng.unit();
    if (cat[i] == Cat::Stale)
      h.style = s < 0.6 ? NameStyle::Both : s < 0.8 ? NameStyle::NetbiosOnly : NameStyle::None;
    else if (cat[i] == Cat::Timeless)
      h.style = NameStyle::Both;
    else
      h.style = s < 0.7 ? NameStyle::Both : s < 0.8 ? NameStyle::DnsOnly : s < 0.92 ? NameStyle::NetbiosOnly : NameStyle::None;
    h.os = pick_os(rng, h.role);
    // Nameless hosts have a MAC address less often, so some of them can be told apart by nothing
    // but their address.
    h.has_mac = rng.chance(h.style == NameStyle::None ? 0.5 : 0.85);
    h.timeless = cat[i] == Cat::Timeless;
    switch (cat[i]) {
      case Cat::Active: {
        // The latest nightly run sees every active host, while each earlier one misses it with a
        // chance of 8 percent. Gaps in the history therefore do not mean that a host is gone.
        for (int k = 0; k < k_nightly; ++k)
          if (k == k_nightly - 1 || !rng.chance(0.08)) h.seen |= bit(nightly[k]);
        const bool auditable = h.role == Role::Workstation || h.role == Role::Server || h.role == Role::Laptop;
        // An audited host is in both credentialed runs or in neither. Printers and cameras are not
        // audited.
        if (auditable && rng.chance(0.4)) h.seen |= bit(cred[0]) | bit(cred[1]);
        if (rng.chance(0.3)) h.seen |= bit(disc);
        if (pci >= 0 && rng.chance(0.5)) h.seen |= bit(pci);
        break;
      }
      case Cat::New:
        h.seen |= bit(nightly[k_nightly - 1]);
        if (rng.chance(0.5)) h.seen |= bit(nightly[k_nightly - 2]);
        break;
      case Cat::Retired: {
        // The last sighting is at the latest run k_nightly - 3, so at least the two newest nightly
        // runs lack the host. With 4 nightly runs, last is 0 or 1.
        const int last = rng.range(0, k_nightly - 3);
        for (int k = 0; k <= last; ++k) h.seen |= bit(nightly[k]);
        if (rng.chance(0.3)) h.seen |= bit(disc);
        break;
      }
      // One old sweep is all that holds these hosts, so deleting that result removes them from the
      // repository.
      case Cat::Stale: h.seen |= bit(disc); break;
      case Cat::Timeless: h.seen |= bit(import); break;
      case Cat::Churn: break;
    }
  }

  // Counting has to wait until all seen masks are complete. The results are moved out, so plan
  // must not be read after this loop.
  for (auto& pl : plan) {
    int count = 0;
    for (const auto& h : repo.hosts)
      if (h.seen & bit(pl.res.bit)) ++count;
    pl.res.scanned_ips = count;
    out.push_back(std::move(pl.res));
  }
}

// One definition per scan id the results name. Deleted since their runs: the
// one-off discovery sweeps of odd repositories, the aborted ad-hoc scan, and
// every third repository's credentialed audit (two runs of a gone scan).
std::vector<ScanDef> scan_definitions(const Estate& e) {
  std::vector<ScanDef> defs;
  for (const auto& r : e.results) {
    if (r.scan_id <= 0) continue;  // imports have no scan
    bool known = false;
    // The first result that names a scan supplies the definition's name, description, repository
    // and owner; later runs of the same scan add nothing.
    for (const auto& d : defs) known = known || d.id == r.scan_id;
    if (known) continue;
    ScanDef d;
    d.id = r.scan_id;
    d.name = r.scan_name;
    d.description = r.description;
    d.repo = r.repo;
    d.owner = r.owner;
    const int64_t repo_id = e.repos[r.repo].id;
    // Schedules are chosen by how the result's name begins, so these prefixes must match the names
    // generate_repo gives out. A changed name would fall through to the last branch and count as a
    // deleted template scan.
    if (r.name.rfind("Nightly ", 0) == 0) {
      d.schedule_type = "ical";
      d.repeat_rule = "FREQ=DAILY;INTERVAL=1";
    } else if (r.name.rfind("Credentialed Audit", 0) == 0) {
      d.schedule_type = "ical";
      d.repeat_rule = "FREQ=MONTHLY;INTERVAL=1";
      d.deleted = repo_id % 3 == 0;
    } else if (r.name.rfind("Discovery Sweep", 0) == 0) {
      d.schedule_type = "now";
      d.deleted = repo_id % 2 == 1;
    } else if (r.name == "Quarterly PCI Scan") {
      d.schedule_type = "ical";
      d.repeat_rule = "FREQ=MONTHLY;INTERVAL=3";
    } else {
      d.schedule_type = "template";
      d.deleted = true;
    }
    defs.push_back(std::move(d));
  }
  // Results come in order of start time, not of scan id, so the definitions have to be sorted
  // afterwards.
  std::sort(defs.begin(), defs.end(), [](const ScanDef& a, const ScanDef& b) { return a.id < b.id; });
  return defs;
}

}  // namespace

// Gives the host count of each repository: the same for all, or varied around hosts_per_repo when
// vary_sizes is set. The outcome depends on the parameters alone, so repeated calls agree.
std::vector<int> repo_sizes(const EstateParams& p) {
  std::vector<int> sizes(p.repos, p.hosts_per_repo);
  if (!p.vary_sizes || p.repos < 1) return sizes;
  // Own stream: the repositories' generators stay as they are, so only the sizes change.
  Rng rng(mix(p.seed, 0x5157a11e5ULL));
  const double h = p.hosts_per_repo;
  // The floor for varied sizes, lowered to hosts_per_repo when that is smaller, so a small estate
  // is not blown up by it.
  const int least = std::min(p.hosts_per_repo, kMinVariedHosts);
  // Head office biggest, the DMZ and the archive small; sites anywhere in between.
  static const double kShape[] = {1.8, 0.3, 0.8, 1.25, 0.5};
  // The first repository takes a fixed 1.8 times the base. The next four vary by a quarter either
  // way around their shape: with a base of 1600 and a shape of 0.3, between 360 and 600 hosts.
  for (int ri = 0; ri < p.repos; ++ri) {
    double f;
    if (ri == 0) f = kShape[0];
    else if (ri < static_cast<int>(std::size(kShape))) f = std::min(1.6, kShape[ri] * (0.75 + 0.5 * rng.unit()));
    else f = 0.15 * std::pow(10.0, rng.unit());  // log-uniform, 0.15 to 1.5
    int n = static_cast<int>(std::lround(h * f));
    // Small repositories must still hold a full subnet; jitter keeps them from all landing on the floor.
    if (n < least) n = std::min(least + rng.range(0, least / 5), p.hosts_per_repo);
    // The first size is settled first and then caps all the others, so no repository grows larger
    // than the head office. The lower limit of 1 keeps the bounds of clamp in order.
    sizes[ri] = std::clamp(n, 1, ri == 0 ? kMaxHostsPerRepo : sizes[0]);
  }
  return sizes;
}

// Runs the generation steps in the order their data needs: scan ids run on from one repository to
// the next, result ids need the results of all repositories, and definitions need the finished
// result list.
Estate generate_estate(const EstateParams& p) {
  Estate e;
  e.params = p;
  e.repos.resize(p.repos);
  std::vector<ScanResult> all;
  int64_t scan_ids = 0;
  const std::vector<int> sizes = repo_sizes(p);
  for (int ri = 0; ri < p.repos; ++ri) generate_repo(e, ri, sizes[ri], all, scan_ids);
  // Ids follow creation time across the whole server, as a real one hands them out.
  std::stable_sort(all.begin(), all.end(), [](const ScanResult& a, const ScanResult& b) { return a.start < b.start; });
  // All bits are live at this point and run from 0 without gaps, so their number is also the size
  // of the table from bit to result.
  for (auto& r : e.repos) r.results.assign(std::popcount(r.live), -1);
  for (size_t i = 0; i < all.size(); ++i) {
    // Ids are the position plus 1, and delete_result finds a result by id - 1. The order of
    // e.results must therefore not change after this.
    all[i].id = static_cast<int64_t>(i) + 1;
    e.repos[all[i].repo].results[all[i].bit] = static_cast<int>(i);
  }
  e.results = std::move(all);
  // Taken before any recent imports are added, so the initial total leaves them out.
  for (const auto& r : e.repos) e.initial_total += present_count(r);
  if (p.recent_imports) add_recent_imports(e);
  e.scans = scan_definitions(e);
  return e;
}

// Counts addresses, not machines: a laptop with a lease chain counts once for each of its
// addresses that is still present.
int present_count(const Repository& r) {
  int n = 0;
  for (const auto& h : r.hosts)
    if (present(r, h)) ++n;
  return n;
}

// Places the host at a fixed moment within the run, from a hash of address and result id. For a
// run of 600 seconds the offset is 0 to 599. No generator is involved, so the answer is the same
// in any order of calls. The bit must belong to a result of this repository; the minimum of 1
// avoids a remainder by zero.
int64_t host_time(const Estate& e, const Repository& r, const Host& h, int bit) {
  const ScanResult& res = e.results[r.results[bit]];
  const int64_t dur = std::max<int64_t>(1, res.finish - res.start);
  return res.start + static_cast<int64_t>(mix(h.ip, static_cast<uint64_t>(res.id)) % static_cast<uint64_t>(dur));
}

// Time at which the newest credentialed result saw the host, or 0 if there is none or the host is
// timeless. Deleting that result moves the answer back to the one before it.
int64_t last_auth_run(const Estate& e, const Repository& r, const Host& h) {
  const uint64_t m = effective(r, h) & r.credentialed;
  if (h.timeless || !m) return 0;
  return host_time(e, r, h, top_bit(m));
}

// The counterpart for results without credentials. A host can have one time, both or neither.
int64_t last_unauth_run(const Estate& e, const Repository& r, const Host& h) {
  const uint64_t m = effective(r, h) & ~r.credentialed;
  if (h.timeless || !m) return 0;
  return host_time(e, r, h, top_bit(m));
}

// Looks at the oldest result that still counts for the host, so deleting old results makes the
// host appear to have been first seen later.
int64_t first_seen(const Estate& e, const Repository& r, const Host& h) {
  const uint64_t m = effective(r, h);
  if (h.timeless || !m) return 0;
  return host_time(e, r, h, low_bit(m));
}

std::string ip_text(uint32_t ip) {
  char buf[16];
  // The longest address has 15 characters, which with the closing zero fills the buffer exactly.
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return buf;
}

// Accepts just the plain dotted form: four fields of one to three digits, no spaces, nothing after
// the last field. On failure out keeps its old value.
bool parse_ipv4(const std::string& s, uint32_t& out) {
  uint32_t v = 0;
  int fields = 0;
  size_t i = 0;
  while (fields < 4) {
    size_t start = i;
    uint32_t f = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - start < 3) f = f * 10 + (s[i++] - '0');
    if (i == start || f > 255 || (i - start > 1 && s[start] == '0')) return false;
    v = v << 8 | f;
    ++fields;
    if (fields < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  out = v;
  return true;
}

namespace {
// Workstation 7 becomes ws-0007. Numbers above 9999 simply take more digits, so names stay
// distinct.
std::string base_name(const Host& h) { return std::string(role_prefix(h.role)) + fmt("-%04ld", h.name_no); }
}  // namespace

std::string dns_name(const Repository& r, const Host& h) {
  switch (h.style) {
    case NameStyle::Both:
    case NameStyle::DnsOnly: return base_name(h) + "." + r.domain;
    case NameStyle::ShoutedDns: return upper(base_name(h) + "." + r.domain) + " ";
    default: return "";
  }
}

std::string netbios_name(const Repository&, const Host& h) {
  switch (h.style) {
    case NameStyle::Both:
    case NameStyle::NetbiosOnly:
    // NetBIOS names hold at most 15 characters.
    case NameStyle::ShoutedDns: return upper(base_name(h)).substr(0, 15);
    default: return "";
  }
}

std::string mac_address(const Repository& r, const Host& h) {
  if (!h.has_mac) return "";
  // Hashed from repository, role and number but not from the address, so a laptop keeps its MAC
  // address across its lease chain. The last three bytes come from the low 24 bits of the hash.
  const uint64_t v = mix(mix(static_cast<uint64_t>(r.id), static_cast<uint64_t>(h.role)), h.name_no);
  char buf[32];
  std::snprintf(buf, sizeof buf, "00:50:56:%02x:%02x:%02x", static_cast<unsigned>(v & 255),
                static_cast<unsigned>((v >> 8) & 255), static_cast<unsigned>((v >> 16) & 255));
  return buf;
}

// kNoOs is tested first because it stands for no entry and must not be used as a position in kOs.
std::string os_name(const Host& h) { return h.os == kNoOs ? "" : kOs[h.os].name; }
std::string os_cpe(const Host& h) { return h.os == kNoOs ? "" : kOs[h.os].cpe; }

// Built on the first call and kept for the life of the program, so findings can hold pointers into
// it. The first row must stay the scan information plugin, which each_finding treats apart. Adding
// or moving rows changes which findings hosts receive, as they are drawn by position.
const std::vector<Plugin>& plugin_catalog() {
  static const std::vector<Plugin> c = {
      {19506, "Nessus Scan Information", 0, 0, "TCP", false, "Settings", "This plugin displays information about the Nessus scan."},
      {10180, "Ping the remote host", 0, 0, "TCP", false, "Port scanners", "It was possible to identify the status of the remote host (alive or dead)."},
      {11219, "Nessus SYN scanner", 0, 445, "TCP", false, "Port scanners", "It is possible to determine which TCP ports are open."},
      {22964, "Service Detection", 0, 443, "TCP", false, "Service detection", "The remote service could be identified."},
      {10287, "Traceroute Information", 0, 0, "UDP", false, "General", "It was possible to obtain traceroute information."},
      {45590, "Common Platform Enumeration (CPE)", 0, 0, "TCP", false, "General", "It was possible to enumerate CPE names that matched on the remote system."},
      {10114, "ICMP Timestamp Request Remote Date Disclosure", 1, 0, "ICMP", false, "General", "It is possible to determine the exact time set on the remote host."},
      {70658, "SSH Server CBC Mode Ciphers Enabled", 1, 22, "TCP", false, "Misc.", "The SSH server is configured to use Cipher Block Chaining."},
      {71049, "SSH Weak MAC Algorithms Enabled", 1, 22, "TCP", false, "Misc.", "The remote SSH server is configured to allow MD5 and 96-bit MAC algorithms."},
      {51192, "SSL Certificate Cannot Be Trusted", 2, 443, "TCP", false, "General", "The SSL certificate for this service cannot be trusted."},
      {57582, "SSL Self-Signed Certificate", 2, 443, "TCP", false, "General", "The SSL certificate chain for this service ends in an unrecognized self-signed certificate."},
      {104743, "TLS Version 1.0 Protocol Detection", 2, 443, "TCP", false, "Service detection", "The remote service encrypts traffic using an older version of TLS."},
      {57608, "SMB Signing not required", 2, 445, "TCP", false, "Misc.", "Signing is not required on the remote SMB server."},
      {90317, "SSH Weak Algorithms Supported", 2, 22, "TCP", false, "Misc.", "The remote SSH server is configured to allow weak encryption algorithms or no algorithm at all."},
      {42873, "SSL Medium Strength Cipher Suites Supported (SWEET32)", 3, 443, "TCP", false, "General", "The remote service supports the use of medium strength SSL ciphers."},
      {97833, "MS17-010: Security Update for Microsoft Windows SMB Server", 4, 445, "TCP", false, "Windows", "The remote Windows host is affected by multiple vulnerabilities."},
      {108797, "Unsupported Windows OS (remote)", 4, 0, "TCP", false, "Windows", "The remote OS or service pack is no longer supported."},
      {156860, "Apache Log4j < 2.16.0 Remote Code Execution", 4, 8080, "TCP", false, "CGI abuses",
       "The remote web server hosts a Java application that is affected by a remote code execution vulnerability. "
       "A remote attacker can exploit it by sending a specially crafted request that makes the logging library look "
       "up and run code from a server of the attacker's choosing, which gives full control of the host."},
      {20007, "SSL Version 2 and 3 Protocol Detection", 3, 443, "TCP", false, "Service detection", "The remote service encrypts traffic using a protocol with known weaknesses."},
      {35291, "SSL Certificate Signed Using Weak Hashing Algorithm", 2, 443, "TCP", false, "General", "An SSL certificate in the certificate chain has been signed using a weak hash algorithm."},
      {21643, "SSL Cipher Suites Supported", 0, 443, "TCP", false, "General", "The remote service encrypts communications using SSL."},
      {166555, "Microsoft Windows Security Update (October 2022)", 4, 445, "TCP", true, "Windows : Microsoft Bulletins", "The remote Windows host is missing a security update."},
      {171443, "Microsoft Windows Security Update (February 2023)", 3, 445, "TCP", true, "Windows : Microsoft Bulletins", "The remote Windows host is missing a security update."},
      {179484, "Ubuntu 22.04 LTS : Linux kernel vulnerabilities (USN-6300-1)", 3, 0, "TCP", true, "Ubuntu Local Security Checks", "The remote Ubuntu host is missing one or more security updates."},
      {174502, "RHEL 8 : kernel (RHSA-2023:1703)", 3, 0, "TCP", true, "Red Hat Local Security Checks", "The remote Red Hat host is missing one or more security updates."},
      {58181, "Microsoft Windows Installed Software Enumeration", 0, 0, "TCP", true, "Windows", "It is possible to enumerate installed software."},
      {92428, "Recent File History", 0, 0, "TCP", true, "Windows", "Nessus was able to enumerate recently opened files on the remote host."},
      {66334, "Patch Report", 0, 0, "TCP", true, "General", "The remote host is missing several patches."},
      {65057, "Insecure Windows Service Permissions", 2, 0, "TCP", true, "Windows", "At least one improperly configured Windows service may have a privilege escalation vulnerability."},
      {63155, "Microsoft Windows Unquoted Service Path Enumeration", 3, 0, "TCP", true, "Windows", "The remote Windows host has at least one service installed that uses an unquoted service path."},
  };
  return c;
}

namespace {

// Visits the host's findings as the stored results hold them now. The random
// draws never depend on what is stored, so a host keeps its findings across deletions.
template <class Visit>
void each_finding(const Estate& e, const Repository& r, const Host& h, Visit&& visit) {
  const uint64_t eff = effective(r, h);
  if (!eff) return;
  // Splits the results by how they were run. Plugins marked local report from credentialed
  // results, the rest from those without credentials, so a host can lose one group and keep the
  // other.
  const uint64_t auth = eff & r.credentialed, unauth = eff & ~r.credentialed;
  const auto& cat = plugin_catalog();
  Rng rng(mix(mix(e.params.seed, static_cast<uint64_t>(r.id)), h.ip));
  const double u = rng.unit();
  // About 30 percent of hosts get up to 2 further plugins, 40 percent 3 to 6, 25 percent 7 to 12
  // and the last 5 percent 13 to 25.
  const int extra = u < 0.3 ? rng.range(0, 2) : u < 0.7 ? rng.range(3, 6) : u < 0.95 ? rng.range(7, 12) : rng.range(13, 25);
  int idx[64];
  // Leaves out the first row, which is handled apart, and stays at 63 or below to fit the array.
  const int avail = std::min<int>(static_cast<int>(cat.size()) - 1, 63);
  for (int i = 0; i < avail; ++i) idx[i] = i + 1;
  const int k = std::min(extra, avail);
  // Shuffles the first k places only, each swapped with itself or a later one. That gives k
  // different plugins, so no plugin is reported twice for a host.
  for (int i = 0; i < k; ++i) std::swap(idx[i], idx[rng.range(i, avail - 1)]);
  for (int n = -1; n < k; ++n) {
    const int pi = n < 0 ? 0 : idx[n];  // the scan information plugin comes first, always
    const Plugin& pl = cat[pi];
    // Drawn before any plugin is skipped. Moving it below the test for an empty mask would make
    // later draws depend on which results are stored.
    const bool intermittent = rng.chance(0.2);
    uint64_t m = pl.local ? auth : unauth;
    // Keeps the even bits only, so an intermittent finding shows up in part of the results. A mask
    // of binary 1011 becomes 0001, and 1010 becomes 0, which drops the finding.
    if (intermittent && pi != 0) m &= 0x5555555555555555ULL;
    if (!m) continue;
    visit(pl, m);
  }
}

}  // namespace

std::vector<Finding> findings_of(const Estate& e, const Repository& r, const Host& h) {
  std::vector<Finding> out;
  each_finding(e, r, h, [&](const Plugin& pl, uint64_t m) {
    const int hi = top_bit(m), lo = low_bit(m);
    // The finding is credited to the newest result that holds it. Both times stay 0 for timeless
    // hosts.
    Finding f{&pl, 0, 0, e.results[r.results[hi]].id};
    if (!h.timeless) {
      f.first_seen = host_time(e, r, h, lo);
      f.last_seen = host_time(e, r, h, hi);
    }
    out.push_back(f);
  });
  return out;
}

// Goes through the same visit as findings_of, so the counts agree with that list. A plugin's
// severity is used directly as the index.
SeverityCounts severity_counts(const Estate& e, const Repository& r, const Host& h) {
  SeverityCounts c;
  each_finding(e, r, h, [&](const Plugin& pl, uint64_t) { ++c.c[pl.severity]; });
  return c;
}

const char* severity_name(int s) {
  static const char* const n[] = {"Info", "Low", "Medium", "High", "Critical"};
  return (s >= 0 && s <= 4) ? n[s] : "Info";
}

// Marks the result as deleted and clears its live bit, but leaves it in the list, so other ids and
// bits keep their meaning. Hosts are not touched. Returns false for an unknown id and for a second
// deletion.
bool delete_result(Estate& e, int64_t id) {
  if (id < 1 || id > static_cast<int64_t>(e.results.size())) return false;
  ScanResult& res = e.results[id - 1];
  if (res.deleted) return false;
  res.deleted = true;
  e.repos[res.repo].live &= ~(1ULL << res.bit);
  return true;
}

// Returns the position in e.repos, not the id, or -1 if no repository has that id.
int find_repo(const Estate& e, int64_t id) {
  for (size_t i = 0; i < e.repos.size(); ++i)
    if (e.repos[i].id == id) return static_cast<int>(i);
  return -1;
}

int find_host(const Repository& r, uint32_t ip) {
  // Binary search, which needs the hosts in ascending order of address. lower_bound stops at the
  // first host not below ip, so the address still has to be compared: a gap yields its next higher
  // neighbour, and that means not found.
  auto it = std::lower_bound(r.hosts.begin(), r.hosts.end(), ip, [](const Host& h, uint32_t v) { return h.ip < v; });
  if (it == r.hosts.end() || it->ip != ip) return -1;
  return static_cast<int>(it - r.hosts.begin());
}

}  // namespace sim
