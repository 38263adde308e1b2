// The diagnostics page and its downloadable report.
#include <optional>
#include <string>

#include "tallywick/audit/reader.h"
#include "tallywick/audit/record.h"
#include "tallywick/audit/writer.h"
#include "tallywick/build_identity.h"
#include "tallywick/json_text.h"
#include "tallywick/pages/diagnostics_report.h"
#include "tallywick/pages/server_probe.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/paths.h"
#include "tallywick/sc/creds.h"
#include "tallywick/text.h"

namespace tallywick::pages {

using audit::parse_newest;
using sc::ScCreds;

namespace {

// Used both for reading the log and for parsing its lines. The downloaded report has its own
// kReportTailLines, so changing this one alters the page only.
constexpr std::size_t kTailEntries = 50;

// Gives null when the settings are missing or incomplete, which the report prints as skipped. A
// caller that wants the server's own words beside the error passes words.
json probe_if_complete(const std::optional<ScCreds>& creds, sc::ServerWords* words = nullptr) {
  if (!creds || !creds->is_configured()) return nullptr;
  return probe_server(*creds, words);
}

PageReply diagnostics_view(const PageRequest&) {
  paths::LocationSummary loc = paths::location_summary();
  std::optional<ScCreds> creds = sc::creds::load();
  std::string audit_path = paths::audit_log_path().string();
  json tail = json::array();
  audit::AuditLogTail log = audit::read_audit_tail(audit_path, kTailEntries);
  // A missing or unreadable log leaves tail an empty array, so the template gets a list either
  // way; the read error goes out separately as audit_read_error.
  if (log.exists && !log.error)
    tail = parse_newest(std::vector<std::string_view>(log.lines.begin(), log.lines.end()), kTailEntries);
  // Records that carry no result of their own read as the audit page shows them.
  for (json& e : tail)
    if (e.is_object() && !e.contains("result")) e["result"] = audit::implied_result(e);
  sc::ServerWords words;
  json probe = probe_if_complete(creds, &words);

  const BuildIdentity& id = build_identity();
  // Of the credentials only the URL and whether they are complete go in, never a key. Without
  // loaded settings sc_url is null, not an empty string.
  json ctx = {{"product", id.product},
              {"version", id.version},
              {"commit", id.commit},
              {"built_at", id.built_at},
              {"runtime", runtime_word()},
              {"platform", platform_line()},
              {"data_dir", loc.data_dir},
              {"portable", loc.portable},
              {"sc_url", creds ? json(creds->url) : json(nullptr)},
              {"sc_user_key_set", creds && creds->is_configured()},
              {"sc_probe", probe},
              {"audit_tail", tail},
              {"audit_path", audit_path},
              {"audit_read_error", log.error ? json(*log.error) : json(nullptr)}};
  add_append_failure(ctx, audit_path);
  // The is_object test must come first, because value() throws on the null of a skipped probe. A
  // record without ok counts as no failure, and a missing error reads as null here, so neither
  // brings up the help.
  if (probe.is_object() && probe.value("ok", true) == false && probe["error"].is_string())
    ctx["probe_help_html"] = error_help_html(probe["error"].get<std::string>(), words);
  return PageReply::page("diagnostics.html", std::move(ctx));
}

// Gathers everything anew, with a probe of its own, so the report can differ from the page it was
// downloaded from.
PageReply diagnostics_download(const PageRequest&) {
  ReportFacts f;
  f.time = utc_now_iso();
  f.identity = build_identity();
  f.runtime = runtime_word();
  f.platform = platform_line();
  f.location = paths::location_summary();
  f.creds = sc::creds::load();
  f.probe = probe_if_complete(f.creds);
  const std::string audit_path = paths::audit_log_path().string();
  f.log = audit::read_audit_tail(audit_path, kReportTailLines);
  f.append_failure = audit::last_append_failure(audit_path);
  std::string report = diagnostics_report(f);
  // The file name takes its own clock reading once the report is finished. A report stamped
  // 10:00:58 whose probe took five seconds is saved under 100103.
  return PageReply::download(std::move(report), "text/plain",
                             "tallywick-diagnostics-" + utc_now_format("%Y%m%d-%H%M%S") + ".txt");
}

}  // namespace

const PageRegistration kPages{
    [](Router& r) {
      r.add("GET", "/diagnostics", diagnostics_view);
      r.add("GET", "/diagnostics/download", diagnostics_download);
    },
    {{"diagnostics.html", "Diagnostics", "diagnostics"}},
    {{110, "diagnostics", "Diagnostics", "/diagnostics"}}};

}  // namespace tallywick::pages
