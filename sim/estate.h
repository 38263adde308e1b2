#pragma once
// The simulated server's data: repositories, their hosts and the scan results
// that put each host into the cumulative data. Generated deterministically
// from the seed; only deleting scan results changes it afterwards.
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct EstateParams {
  uint64_t seed = 1;
  int repos = 5;
  int hosts_per_repo = 1200;  // distinct addresses each repository holds at start
  bool vary_sizes = false;    // sizes spread around hosts_per_repo instead (repo_sizes)
  int64_t now = 0;            // anchor for every generated time (Unix seconds)
  // Answer in the shapes of a Tenable.sc 5.8 server (--shape 5.8): licence
  // numbers only in /rest/status, ipCount under typeFields, ipInfo without
  // lastSeen/firstSeen, findings without scanID. Changes no data.
  bool shape_58 = false;
  // Answer as a Tenable.sc 6.x server does (--shape 6): a per-result query
  // reads its result id and view inside `query` (an id only at the top gets
  // the cumulative data; no view at all is refused with 142), the limited
  // user gets 146 on per-result queries, wrong keys get a 403 with error_code
  // 0 in a text/html body, activeIPs is a JSON number, and the failed run is
  // listed as a 6.x server lists an errored run. Changes no data.
  bool shape_6 = false;
  // Two recent results into repository 1 that bring new addresses, one an
  // accidental wide sweep (--recent-imports; recent_imports.h).
  bool recent_imports = false;
};

inline constexpr int kMaxRepos = 250;
inline constexpr int kMaxHostsPerRepo = 65000;

// Host roles decide the name prefix, the operating system and the behaviour.
enum class Role : uint8_t { Workstation, Server, Printer, Laptop, Lab, Agent, Camera };

// How a host's names are reported.
enum class NameStyle : uint8_t { Both, DnsOnly, NetbiosOnly, None, ShoutedDns };

struct Host {
  uint32_t ip = 0;
  uint32_t name_no = 0;      // hosts of one DHCP lease chain share it
  Role role = Role::Workstation;
  NameStyle style = NameStyle::Both;
  uint8_t os = 0;            // index into the OS table; kNoOs for none
  bool timeless = false;     // the server reports no scan time for it
  bool has_mac = true;
  uint64_t seen = 0;         // bit i: the repository's scan result i saw the host
};

inline constexpr uint8_t kNoOs = 255;

struct ScanResult {
  int64_t id = 0;
  std::string name;
  std::string description;
  std::string status;        // Completed, Partial, Error
  int64_t start = 0, finish = 0, import_start = 0, import_finish = 0;
  int repo = 0;              // index into Estate::repos
  int bit = 0;               // bit in the repository's masks
  bool credentialed = false;
  int64_t scan_id = 0;       // 0: no scan definition (an import)
  std::string scan_name;
  std::string owner;
  int scanned_ips = 0;
  bool deleted = false;
};

// A scan definition: what the server would run again. A definition deleted
// after its runs leaves their results behind, naming a scan that is gone.
struct ScanDef {
  int64_t id = 0;
  std::string name;
  std::string description;
  int repo = 0;               // index into Estate::repos
  std::string schedule_type;  // ical, now, template
  std::string repeat_rule;    // for ical
  std::string owner;
  bool deleted = false;
};

struct Repository {
  int64_t id = 0;
  std::string name, description, type, data_format;
  bool reports_zero = false;  // ipCount always "0" whatever it holds
  int64_t created = 0, last_sync = 0, last_generate = 0;
  std::string domain;
  std::vector<Host> hosts;    // ascending by ip
  std::vector<int> results;   // indices into Estate::results, ordered by bit
  uint64_t live = 0;          // bits of results still stored
  uint64_t credentialed = 0;  // bits of credentialed results
};

struct Estate {
  EstateParams params;
  std::vector<Repository> repos;
  std::vector<ScanResult> results;  // id order; id == index + 1
  std::vector<ScanDef> scans;       // id order, deleted ones included
  int64_t initial_total = 0;        // addresses counted at start, all repositories
};

Estate generate_estate(const EstateParams& p);

// Addresses each repository holds at start: hosts_per_repo each, or with
// vary_sizes a seeded spread from about 15 % to 180 % of it, repository 1 the
// largest and none under min(hosts_per_repo, kMinVariedHosts).
std::vector<int> repo_sizes(const EstateParams& p);
inline constexpr int kMinVariedHosts = 300;  // enough for a full /24 beside a near-empty one

// ---- derived values (all depend on which results are still stored) ----

inline uint64_t effective(const Repository& r, const Host& h) { return h.seen & r.live; }
inline bool present(const Repository& r, const Host& h) { return effective(r, h) != 0; }
int present_count(const Repository& r);

// The time at which the run behind `bit` reached the host.
int64_t host_time(const Estate& e, const Repository& r, const Host& h, int bit);
int64_t last_auth_run(const Estate& e, const Repository& r, const Host& h);
int64_t last_unauth_run(const Estate& e, const Repository& r, const Host& h);
int64_t first_seen(const Estate& e, const Repository& r, const Host& h);
inline int64_t last_seen(const Estate& e, const Repository& r, const Host& h) {
  auto a = last_auth_run(e, r, h), u = last_unauth_run(e, r, h);
  return a > u ? a : u;
}

std::string ip_text(uint32_t ip);
bool parse_ipv4(const std::string& s, uint32_t& out);

std::string dns_name(const Repository& r, const Host& h);      // "" when not reported
std::string netbios_name(const Repository& r, const Host& h);  // "" when not reported
std::string mac_address(const Repository& r, const Host& h);
std::string os_name(const Host& h);
std::string os_cpe(const Host& h);

// One finding of a host as the cumulative data holds it now.
struct Plugin {
  int id;
  const char* name;
  int severity;  // 0 info .. 4 critical
  int port;
  const char* protocol;
  bool local;    // needs a credentialed run
  const char* family;
  const char* synopsis;
};
const std::vector<Plugin>& plugin_catalog();

struct Finding {
  const Plugin* plugin;
  int64_t first_seen;  // 0 when the host is timeless
  int64_t last_seen;
  int64_t scan_result_id;  // the run that last reported it
};
std::vector<Finding> findings_of(const Estate& e, const Repository& r, const Host& h);

struct SeverityCounts {
  int c[5] = {0, 0, 0, 0, 0};  // info, low, medium, high, critical
  int score() const { return c[1] * 1 + c[2] * 3 + c[3] * 10 + c[4] * 40; }
};
SeverityCounts severity_counts(const Estate& e, const Repository& r, const Host& h);

const char* severity_name(int s);

// Removes a stored result; false when the id is unknown or already gone.
bool delete_result(Estate& e, int64_t id);

int find_repo(const Estate& e, int64_t id);  // index, or -1
// Index of the host with this address in the repository, or -1.
int find_host(const Repository& r, uint32_t ip);

}  // namespace sim
