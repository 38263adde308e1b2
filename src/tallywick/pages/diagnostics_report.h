#pragma once
// The facts of the diagnostics page and the text of the downloadable report.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tallywick/build_identity.h"
#include "tallywick/paths.h"
#include "tallywick/sc/creds.h"
#include "tallywick/audit/reader.h"
#include "tallywick/audit/writer.h"

namespace tallywick::pages {

using audit::AuditLogTail;

using nlohmann::json;

using sc::ScCreds;

// The compiler and its version this binary was built with, as one word ("gcc-12.2.0").
std::string runtime_word();
// Operating system, release and machine on one line ("Linux 6.1.0-18-amd64 x86_64").
std::string platform_line();

// How many of the audit log's last lines the report carries.
inline constexpr std::size_t kReportTailLines = 50;

struct ReportFacts {
  std::string time;  // "YYYY-MM-DDTHH:MM:SS+00:00", read when the report is begun
  BuildIdentity identity;
  std::string runtime;
  std::string platform;
  paths::LocationSummary location;
  std::optional<ScCreds> creds;  // nothing when no settings could be loaded
  nlohmann::json probe;          // the probe record, null when none was made
  AuditLogTail log;  // the log read with its last kReportTailLines lines
  std::optional<audit::AppendFailure> append_failure;  // records this process could not append
};

// "append_failure": the sentence about records this process could not append
// to the audit log, or null; the audit and diagnostics pages both show it.
void add_append_failure(nlohmann::json& ctx, const std::string& log_path);

// The whole report. Holds neither key nor the note: only whether the settings are complete.
std::string diagnostics_report(const ReportFacts& facts);

}  // namespace tallywick::pages
