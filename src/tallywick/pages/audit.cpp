// The audit log page (view, download, clear) and the diagnostics page and report.
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "tallywick/build_identity.h"
#include "tallywick/json_text.h"
#include "tallywick/paths.h"
#include "tallywick/sc/creds.h"
#include "tallywick/audit/writer.h"
#include "tallywick/audit/reader.h"
#include "tallywick/pages/diagnostics_report.h"
#include "tallywick/web/page.h"
#include "tallywick/pages/server_probe.h"

namespace tallywick::pages {

using audit::_audit;
using audit::AuditLogText;
using audit::read_audit_log;
using audit::parse_newest;
using web::PageRequest;
using web::PageReply;
using web::Router;
using web::PageRegistration;
using web::confirmed;

using nlohmann::json;

using sc::ScCreds;
namespace {

constexpr std::size_t kPageEntries = 200;
constexpr std::size_t kTailEntries = 50;

// "2026-01-31T09:30:00+00:00" reads as "2026-01-31 09:30:00"; anything else is shown as stored.
std::string readable_time(const json& ts) {
  if (!ts.is_string()) return ts.is_null() ? "" : json_as_text(ts);
  std::string s = ts.get<std::string>();
  if (s.size() == 25 && s[10] == 'T' && s.compare(19, 6, "+00:00") == 0) return s.substr(0, 10) + " " + s.substr(11, 8);
  return s;
}

// Strings as they are; other values in their JSON form, so null reads "null".
std::string chip_value(const json& v) { return v.is_string() ? v.get<std::string>() : safe_dump(v); }

// The result of a record that carries none of its own: a bulk deletion tells
// by its counts; every other such record is written only when its action
// succeeded.
std::string implied_result(const json& entry) {
  if (entry.value("action", json()) == "scan_result_bulk_delete") {
    auto count = [&](const char* k) { return entry.contains(k) && entry[k].is_number() ? entry[k].get<long long>() : 0; };
    long long ok = count("deleted_ok"), fail = count("deleted_fail");
    if (fail == 0) return "ok";
    return ok == 0 ? "fail" : "partial";
  }
  return "ok";
}

// What the template needs to show one record: time, action, result and the other members as key=value.
json presentation_row(const json& entry) {
  json row = {{"is_record", entry.is_object()}, {"time", ""}, {"action", ""}, {"result", ""},
              {"has_result", false}, {"result_ok", false}, {"details", json::array()}, {"raw", ""}};
  if (!entry.is_object()) {
    row["raw"] = safe_dump(entry);
    return row;
  }
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const std::string& key = it.key();
    if (key == "ts") {
      row["time"] = readable_time(it.value());
    } else if (key == "action") {
      row["action"] = chip_value(it.value());
    } else if (key == "result") {
      row["result"] = chip_value(it.value());
      row["has_result"] = true;
      row["result_ok"] = it.value() == "ok";
    } else {
      row["details"].push_back({{"key", key}, {"value", chip_value(it.value())}});
    }
  }
  if (!row["has_result"].get<bool>()) {
    std::string r = implied_result(entry);
    row["result"] = r;
    row["has_result"] = true;
    row["result_ok"] = r == "ok";
    row["result_partial"] = r == "partial";
  }
  return row;
}

PageReply audit_view(const PageRequest&) {
  std::string path = paths::audit_log_path().string();
  json entries = json::array();
  std::size_t total = 0;
  AuditLogText log = read_audit_log(path);
  if (log.exists && !log.error) {
    auto lines = audit::split_lines(log.text);
    total = lines.size();
    entries = parse_newest(lines, kPageEntries);
  }
  json rows = json::array();
  for (const auto& e : entries) rows.push_back(presentation_row(e));
  json ctx = {{"entries", entries},
              {"log_path", path},
              {"total_entries", total},
              {"rows", rows},
              {"has_entries", !entries.empty()},
              {"has_log", log.exists},
              {"shown_entries", entries.size()},
              {"capped", total > kPageEntries}};
  return PageReply::page("audit.html", std::move(ctx));
}

PageReply audit_download(const PageRequest&) {
  std::string path = paths::audit_log_path().string();
  AuditLogText log = read_audit_log(path, /*as_text=*/false);  // the bytes go out unchanged
  if (!log.exists) return PageReply::text(404, "No audit log yet.");
  if (log.error) throw std::runtime_error("cannot read the audit log: " + *log.error);
  return PageReply::download(std::move(log.text), "application/jsonl",
                             "tallywick-audit-" + utc_now_format("%Y%m%d-%H%M%S") + ".jsonl");
}

PageReply audit_clear(const PageRequest& req) {
  if (!confirmed(req)) return PageReply::redirect("/audit");
  std::string path = paths::audit_log_path().string();
  (void)::unlink(path.c_str());  // a failed delete leaves the old log; the record goes there instead
  json record = {{"action", "audit_log_cleared"}, {"result", "ok"}};
  _audit(record);
  return PageReply::redirect("/audit");
}

json probe_if_complete(const std::optional<ScCreds>& creds) {
  if (!creds || !creds->is_configured()) return nullptr;
  return probe_server(*creds);
}

PageReply diagnostics_view(const PageRequest&) {
  paths::LocationSummary loc = paths::location_summary();
  std::optional<ScCreds> creds = sc::creds::load();
  std::string audit_path = paths::audit_log_path().string();
  json tail = json::array();
  AuditLogText log = read_audit_log(audit_path);
  if (log.exists && !log.error) tail = parse_newest(audit::split_lines(log.text), kTailEntries);
  // Records that carry no result of their own read as the audit page shows them.
  for (json& e : tail)
    if (e.is_object() && !e.contains("result")) e["result"] = implied_result(e);
  json probe = probe_if_complete(creds);

  const BuildIdentity& id = build_identity();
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
              {"audit_path", audit_path}};
  return PageReply::page("diagnostics.html", std::move(ctx));
}

PageReply diagnostics_download(const PageRequest&) {
  ReportFacts f;
  f.time = utc_now_iso();
  f.identity = build_identity();
  f.runtime = runtime_word();
  f.platform = platform_line();
  f.location = paths::location_summary();
  f.creds = sc::creds::load();
  f.probe = probe_if_complete(f.creds);
  f.log = read_audit_log(paths::audit_log_path());
  std::string report = diagnostics_report(f);
  return PageReply::download(std::move(report), "text/plain",
                             "tallywick-diagnostics-" + utc_now_format("%Y%m%d-%H%M%S") + ".txt");
}

}  // namespace

const PageRegistration kPages{
    [](Router& r) {
      r.add("GET", "/audit", audit_view);
      r.add("GET", "/audit/download", audit_download);
      r.add("POST", "/audit/clear", audit_clear);
      r.add("GET", "/diagnostics", diagnostics_view);
      r.add("GET", "/diagnostics/download", diagnostics_download);
    },
    {{"audit.html", "Audit log", "audit"}, {"diagnostics.html", "Diagnostics", "diagnostics"}},
    {{100, "audit", "Audit log", "/audit", true}, {110, "diagnostics", "Diagnostics", "/diagnostics"}}};

}  // namespace tallywick::pages
