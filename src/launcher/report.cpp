// `tallywick report FILE`: the licence report written to a file, for a mail.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "launcher/launcher.h"
#include "tallywick/console.h"
#include "tallywick/file_replace.h"
#include "tallywick/json_text.h"
#include "tallywick/pages/license_report.h"
#include "tallywick/paths.h"
#include "tallywick/sc/creds.h"
#include "tallywick/sc/client.h"

namespace tallywick::launcher {

// Builds the whole licence report in memory from the stored connection settings, then writes the
// HTML and, when a CSV directory is given, two CSV files. Fetching comes before any writing, so a
// failed read leaves an existing report as it was. A CSV that fails after the HTML was written
// still gives status 1, with the new HTML in place.
int run_report(const Options& options) {
  namespace fs = std::filesystem;
  try {
    auto stored = sc::creds::load();
    if (!stored || !stored->is_configured()) {
      error_line("tallywick: no connection settings in " + paths::sc_creds_path().string() +
                 ": enter them under Settings in Tallywick first");
      return 1;
    }
    sc::TenableScClient client(*stored);
    pages::LicenseReport report = pages::make_license_report(client, stored->base_url(), options.concurrency);
    const fs::path file = fs::absolute(options.report_file);
    replace_file(file, report.html, "report");
    std::printf("Report written to %s\n", file.c_str());
    if (!options.csv_dir.empty()) {
      const fs::path dir = fs::absolute(options.csv_dir);
      // Creates missing parent directories too; one that already exists is no error.
      fs::create_directories(dir);
      // Taken once, before the loop, so both CSVs of a run carry the same stamp and can be paired
      // by name.
      const std::string stamp = utc_now_format("%Y%m%d-%H%M%S");
      // The pairs hold pointers, so the CSV texts are not copied; `report` must outlive the loop.
      for (const auto& [name, text] : {std::pair<std::string, const std::string*>{"breakdown", &report.breakdown_csv},
                                       {"reclaim", &report.reclaim_csv}}) {
        const fs::path csv = dir / ("tallywick-" + name + "-" + stamp + ".csv");
        replace_file(csv, *text, "CSV");
        std::printf("CSV written to %s\n", csv.c_str());
      }
    }
    std::fflush(stdout);
    return 0;
  } catch (const sc::ScError& e) {
    error_line(std::string("tallywick: the server could not be read, no report written: ") + e.what());
  } catch (const std::exception& e) {
    error_line(std::string("tallywick: the report could not be written: ") + e.what());
  }
  return 1;
}

}  // namespace tallywick::launcher
