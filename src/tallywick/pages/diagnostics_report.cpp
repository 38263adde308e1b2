/*
 * Writes the plain-text diagnostics report and the compiler and system lines that the diagnostics
 * page shows too. diagnostics_report works only from the ReportFacts it is handed, so settings,
 * probe and log must be gathered before the call. add_append_failure instead asks the audit writer
 * for its state and puts it into a template context.
 */
#include "tallywick/text.h"
#include "tallywick/pages/diagnostics_report.h"

#include <sys/utsname.h>

#include "tallywick/json_text.h"

namespace tallywick::pages {
namespace {

// Two levels are needed because # keeps its argument from being expanded: TW_STR2(__GNUC__) alone
// gives "__GNUC__", while going through TW_STR gives "12".
#define TW_STR2(x) #x
#define TW_STR(x) TW_STR2(x)

// Spelled like json_as_text's booleans, so the report and the audit log agree.
const char* true_false(bool b) { return b ? "True" : "False"; }

}  // namespace

// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// gcc.
std::string runtime_word() {
#if defined(__clang__)
  return "clang-" TW_STR(__clang_major__) "." TW_STR(__clang_minor__) "." TW_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc-" TW_STR(__GNUC__) "." TW_STR(__GNUC_MINOR__) "." TW_STR(__GNUC_PATCHLEVEL__);
#else
  return "c++-" TW_STR(__cplusplus);
#endif
}

std::string platform_line() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

void add_append_failure(nlohmann::json& ctx, const std::string& log_path) {
  auto f = audit::last_append_failure(log_path);
  ctx["append_failure"] = f ? nlohmann::json(audit::append_failure_text(*f)) : nlohmann::json(nullptr);
  // A failure whose last_ok_ts is filled still gives the sentence above, but not this flag.
  ctx["append_failing"] = f && f->last_ok_ts.empty();
}

std::string diagnostics_report(const ReportFacts& f) {
  const bool loaded = f.creds.has_value();
  // Loaded but incomplete settings print their URL and verify_tls, with the keys as missing.
  const bool complete = loaded && f.creds->is_configured();
  std::string r;
  r += "=== Tallywick diagnostics \u2014 " + f.time + " ===\n";
  r += "\n";
  r += "Product:    " + f.identity.product + "\n";
  r += "Version:    " + f.identity.version + "\n";
  r += "Commit:     " + f.identity.commit + "\n";
  r += "Built at:   " + f.identity.built_at + "\n";
  r += "Runtime:    " + f.runtime + "\n";
  r += "Platform:   " + f.platform + "\n";
  r += "Data dir:   " + f.location.data_dir + "\n";
  r += std::string("Portable:   ") + true_false(f.location.portable) + "\n";
  r += "SC URL:     " + (loaded ? f.creds->url : std::string("(not configured)")) + "\n";
  r += std::string("SC keys:    ") + (complete ? "set" : "missing") + "\n";
  r += std::string("verify_tls: ") + (loaded ? true_false(f.creds->verify_tls) : "(n/a)") + "\n";
  r += "\n";
  // Null is handled first because value() throws on anything but an object.
  if (f.probe.is_null()) {
    r += "SC probe:   skipped (no credentials configured)\n";
  } else if (f.probe.value("ok", false)) {
    r += "SC probe:   OK \u2014 version " + json_as_text(f.probe.value("version", nlohmann::json())) + ", user " +
         json_as_text(f.probe.value("user", nlohmann::json())) + "\n";
  } else {
    r += "SC probe:   FAILED \u2014 " + f.probe.value("error", std::string()) + "\n";
  }
  r += "\n";
  r += "=== Audit log tail (last 50 entries, oldest first) ===\n";
  if (f.append_failure) r += "APPEND FAILED: " + audit::append_failure_text(*f.append_failure) + "\n";
  if (!f.log.exists) {
    r += "(audit log empty)\n";
  } else if (f.log.error) {
    r += "(could not read audit log: " + *f.log.error + ")\n";
  } else {
    // Surplus lines are dropped from the front: of 53, printing starts at index 3. Without the
    // comparison the unsigned subtraction would wrap for a shorter log and nothing would be
    // printed.
    std::size_t first = f.log.lines.size() > kReportTailLines ? f.log.lines.size() - kReportTailLines : 0;
    for (std::size_t i = first; i < f.log.lines.size(); ++i) r += f.log.lines[i];
  }
  return r;
}

}  // namespace tallywick::pages
