#pragma once
// The CSV forms of the list pages: every entry of the list the page's analysis
// produced, not just the part the page shows.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/analysis/churn.h"
#include "tallywick/analysis/cidr.h"
#include "tallywick/analysis/stale.h"
#include "tallywick/analysis/zone_ranges.h"
#include "tallywick/sc/records.h"
#include "tallywick/web/csv.h"

namespace tallywick::pages {

using sc::RepoSummary;
using sc::IpRow;
using sc::ScanResultRow;
using sc::ScanZone;

// Repository id to name, for naming a row's repository.
using RepoNames = std::map<long long, std::string>;

// The repositories overview, ranked as the page shows it; `counted` is empty
// where the count could not be read.
std::string repos_csv(const std::vector<RepoSummary>& repos, const std::vector<std::optional<long long>>& counted);
std::string ips_csv(const std::vector<IpRow>& rows, const RepoSummary& repo);
// The same, a row at a time as the rows arrive.
class IpsCsv {
 public:
  explicit IpsCsv(const RepoSummary& repo);
  void add(const IpRow& r);
  std::string take() { return w_.take(); }

 private:
  web::CsvWriter w_;
  std::string name_;
};
// The stale list, then the rows without any scan time.
std::string stale_csv(const std::vector<analysis::StaleIp>& stale, const std::vector<analysis::StaleIp>& untimed,
                      const RepoNames& names);
// One line per host and address; `latest` as from analysis::latest_addresses.
std::string churn_csv(const std::vector<analysis::ChurnGroup>& groups, const std::vector<std::string>& latest,
                      const RepoNames& names);
std::string cidr_csv(const std::vector<analysis::CidrBucket>& buckets);
// Newest first, as the page lists them.
std::string scan_results_csv(const std::vector<ScanResultRow>& results);
// One line per range.
std::string scan_zones_csv(const std::vector<ScanZone>& zones,
                           const std::vector<std::vector<analysis::RangeCheck>>& checks);

}  // namespace tallywick::pages
