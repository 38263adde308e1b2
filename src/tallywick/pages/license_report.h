#pragma once
// The licence report: one self-contained HTML file to send, with the licence
// figures, the trend and forecast, the breakdown's causes and the top Reclaim
// candidates, made by the code of the pages that show them.
#include <string>

#include "tallywick/sc/client.h"

namespace tallywick::pages {

inline constexpr std::size_t kReportCandidates = 20;

struct LicenseReport {
  std::string html;
  std::string breakdown_csv;  // as /breakdown?format=csv
  std::string reclaim_csv;    // as /reclaim?format=csv
};

// Reads the server once (the breakdown's reading, which holds the licence
// counts and Reclaim's plan), appends its license_view and breakdown_view
// records (read_by "report"), and makes the report. An ScError goes to the caller.
LicenseReport make_license_report(sc::TenableScClient& client, const std::string& server_url, int concurrency);

}  // namespace tallywick::pages
