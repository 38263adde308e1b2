/*
 * Writes the records behind the list pages as CSV text, one function per list. Each names its
 * columns when it makes the CsvWriter, adds rows in the order the caller's vectors have, and hands
 * back the text with take(). Cells are matched to columns by position alone, so a new column needs
 * its cell at the same place in each row() call. Unknown values become empty cells, so that they
 * cannot be mistaken for a zero. Several functions take parallel vectors, which must keep the same
 * order.
 */
#include "tallywick/pages/list_csv.h"

#include <unordered_map>

#include "tallywick/pages/readable_os.h"
#include "tallywick/json_text.h"
#include "tallywick/text.h"
#include "tallywick/scans/duplicate_groups.h"
#include "tallywick/web/csv.h"

namespace tallywick::pages {

using web::CsvWriter;
using web::csv_time;

using sc::RepoSummary;
using sc::IpRow;
using sc::ScanResultRow;
using sc::ScanZone;

namespace {

std::string n(long long v) { return std::to_string(v); }

// A repository name is repeated on every row: one of many megabytes from a
// hostile server would be copied a million times. Real names are short.
constexpr std::size_t kRowNameChars = 1000;

std::string row_name(const std::string& name) { return text::utf8_shortened(name, kRowNameChars); }

// An id that is not in the map gives an empty cell, so the row is still written.
std::string repo_name(const RepoNames& names, long long id) {
  auto it = names.find(id);
  return it != names.end() ? row_name(it->second) : "";
}

std::string joined(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  // The separator depends on what is already in `out`, not on the position: "a" and "b" with "; "
  // give "a; b", while an empty first item leaves no separator before the second.
  for (const auto& s : items) out += (out.empty() ? "" : sep) + s;
  return out;
}

// The server's sync time, a Unix time in text, written as every other CSV time;
// a text that is no time stays as the server wrote it.
std::string sync_time(const std::string& last_sync) {
  auto epoch = text::whole_number(last_sync);
  return epoch ? csv_time(*epoch) : last_sync;
}

}  // namespace

// `counted` runs parallel to `repos` and is indexed without a check, so it needs an entry for each
// repository, an empty one where there is no count.
std::string repos_csv(const std::vector<RepoSummary>& repos, const std::vector<std::optional<long long>>& counted) {
  CsvWriter w{"rank", "repository_id", "repository", "type", "reported_ips", "counted_ips", "difference", "last_sync"};
  for (std::size_t i = 0; i < repos.size(); ++i) {
    const RepoSummary& r = repos[i];
    const std::optional<long long>& c = counted[i];
    // A count the server does not report is an empty cell, never 0.
    const bool reported = r.ip_count_reported;
    // The difference is counted minus reported and needs both: 100 reported and 120 counted give
    // 20, and fewer counted than reported gives a negative number.
    w.row({n(static_cast<long long>(i) + 1), n(r.id), row_name(r.name), r.type, reported ? n(r.ip_count) : "",
           c ? n(*c) : "", c && reported ? n(*c - r.ip_count) : "", sync_time(r.last_sync)});
  }
  return w.take();
}

IpsCsv::IpsCsv()
    : w_{"ip", "repository_id", "repository", "dns_name", "netbios_name", "mac_address", "os", "os_name",
         "last_seen_utc", "score", "critical", "high", "medium", "low", "info", "total_findings"} {}

void IpsCsv::add(const IpRow& r, const std::string& repository) {
  w_.row({r.ip, n(r.repository_id), repository, r.dns, r.netbios, r.macAddress, r.os, readable_os(r.os),
          csv_time(r.last_seen), n(r.score), n(r.severity_critical), n(r.severity_high), n(r.severity_medium),
          n(r.severity_low), n(r.severity_info), n(r.total_findings())});
}

std::string IpsCsv::repository_name(const RepoSummary& repo) { return row_name(repo.name); }

std::string ips_csv(const std::vector<IpRow>& rows, const RepoSummary& repo) {
  IpsCsv csv;
  // Shortened once here rather than per row, since add() writes the name it is given as it stands.
  const std::string name = IpsCsv::repository_name(repo);
  for (const IpRow& r : rows) csv.add(r, name);
  return csv.take();
}

std::string stale_csv(const std::vector<analysis::StaleIp>& stale, const std::vector<analysis::StaleIp>& untimed,
                      const RepoNames& names) {
  CsvWriter w{"list", "ip", "repository_id", "repository", "dns_name", "netbios_name", "os", "os_name",
              "last_scanned_utc", "days_since_scan"};
  for (const auto& s : stale)
    w.row({"stale", s.ip, n(s.repository_id), repo_name(names, s.repository_id), s.dns, s.netbios, s.os,
           readable_os(s.os), csv_time(s.last_seen), n(s.days_stale)});
  // These rows share the columns of the stale ones and are told apart by the first cell. Without a
  // scan time there is no age either, so the last two cells stay empty.
  for (const auto& s : untimed)
    w.row({"no_scan_time", s.ip, n(s.repository_id), repo_name(names, s.repository_id), s.dns, s.netbios, s.os,
           readable_os(s.os), "", ""});
  return w.take();
}

std::string churn_csv(const std::vector<analysis::ChurnGroup>& groups, const std::vector<std::string>& latest,
                      const RepoNames& names) {
  CsvWriter w{"hostname", "repository_id", "repository", "slots", "ip", "latest_address", "first_seen_utc",
              "last_seen_utc"};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& g = groups[i];
    // A group of three addresses gives three rows that repeat its host, slots and times; a group
    // without addresses gives none. `latest` is matched to the groups by index, and a group beyond
    // its end has no address marked "yes".
    for (const auto& ip : g.ips)
      w.row({g.hostname, n(g.repository_id), repo_name(names, g.repository_id), n(g.ip_count), ip,
             i < latest.size() && latest[i] == ip ? "yes" : "", csv_time(g.first_seen), csv_time(g.last_seen)});
  }
  return w.take();
}

std::string cidr_csv(const std::vector<analysis::CidrBucket>& buckets) {
  CsvWriter w{"subnet", "ips", "first_addresses"};
  // The count comes from the bucket itself, so it does not depend on how many sample addresses are
  // listed beside it.
  for (const auto& b : buckets) w.row({b.cidr, n(b.ip_count), joined(b.sample_ips, " ")});
  return w.take();
}

std::string scan_results_csv(const std::vector<ScanResultRow>& results) {
  std::unordered_map<std::string, long long> runs;
  // The runs are counted in a pass of their own, because even the first row must show the final
  // number: three results with the same grouping key each show 3.
  for (const auto& r : results) ++runs[scans::grouping_key(r)];
  CsvWriter w{"id", "name", "scan_id", "scan_name", "runs_of_scan", "status", "repository_id", "repository", "owner",
              "started_utc", "finished_utc", "scanned_ips", "description"};
  for (const auto& r : results)
    w.row({n(r.id), r.name, n(r.scan_id), r.scan_name, n(runs[scans::grouping_key(r)]), r.status, n(r.repo_id),
           r.repo_name, r.owner, csv_time(r.start_time), csv_time(r.finish_time), n(r.scanned_ips), r.description});
  return w.take();
}

// `checks` runs parallel to `zones`: checks[z] holds the ranges of zones[z], so there must be an
// entry for each zone, empty if it has no ranges.
std::string scan_zones_csv(const std::vector<ScanZone>& zones,
                           const std::vector<std::vector<analysis::RangeCheck>>& checks) {
  CsvWriter w{"zone_id", "zone", "scanners", "range", "addresses", "wider_than_16", "overlaps_zones"};
  for (std::size_t z = 0; z < zones.size(); ++z) {
    std::vector<std::string> scanners;
    for (const auto& s : zones[z].scanners) scanners.push_back(json_as_text(s));
    // A zone without ranges is still a zone the page lists: one row, range empty.
    if (checks[z].empty()) w.row({n(zones[z].id), zones[z].name, joined(scanners, "; "), "", "", "", ""});
    for (const auto& c : checks[z]) {
      std::vector<std::string> others;
      // Overlaps are indexes into `zones`, not zone ids, so the zones must be in the order the
      // checks were made with. Overlaps 0 and 2 give the names of the first and third zone.
      for (std::size_t o : c.overlaps) others.push_back(zones[o].name);
      // The address number is written only when it is known; otherwise its cell is empty while the
      // range text still appears.
      w.row({n(zones[z].id), zones[z].name, joined(scanners, "; "), c.text, c.known ? std::to_string(c.addresses) : "",
             c.wide ? "yes" : "", joined(others, "; ")});
    }
  }
  return w.take();
}

}  // namespace tallywick::pages
