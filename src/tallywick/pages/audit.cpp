// The audit log page: view, download, clear.
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "tallywick/audit/reader.h"
#include "tallywick/audit/writer.h"
#include "tallywick/build_identity.h"
#include "tallywick/json_text.h"
#include "tallywick/pages/diagnostics_report.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/pages/server_probe.h"
#include "tallywick/paths.h"
#include "tallywick/sc/creds.h"
#include "tallywick/text.h"

namespace tallywick::pages {

using audit::AuditLogText;
using audit::read_audit_log;
using audit::parse_newest;

namespace {

constexpr std::size_t kPageEntries = 200;

// "2026-01-31T09:30:00+00:00" reads as "2026-01-31 09:30:00"; anything else is shown as stored.
std::string readable_time(const json& ts) {
  if (!ts.is_string()) return ts.is_null() ? "" : json_as_text(ts);
  const std::string& s = ts.get_ref<const std::string&>();
  if (audit::parse_time(s)) return s.substr(0, 10) + " " + s.substr(11, 8);
  return s;
}

// Strings as they are; other values in their JSON form, so null reads "null".
std::string chip_value(const json& v) { return v.is_string() ? v.get<std::string>() : safe_dump(v); }

// A list of plain values reads as the values between blanks ("12 13 14").
bool plain_list(const json& v) {
  if (!v.is_array() || v.empty()) return false;
  for (const auto& e : v)
    if (e.is_structured()) return false;
  return true;
}

// A list of records (deleted results, failed repositories) reads one per
// line: "#id" and the other members' values, e.g. "#12 Nightly · Main".
bool record_list(const json& v) {
  if (!v.is_array() || v.empty()) return false;
  for (const auto& e : v)
    if (!e.is_object()) return false;
  return true;
}

std::string record_line(const json& o) {
  std::string rest;
  auto add = [&](const json& v) {
    if (!v.is_null()) rest += (rest.empty() ? "" : " \u00b7 ") + chip_value(v);
  };
  // The name first, then the rest in key order.
  for (const char* name : {"scan_name", "name"})
    if (o.contains(name)) add(o[name]);
  for (auto it = o.begin(); it != o.end(); ++it)
    if (it.key() != "id" && it.key() != "scan_name" && it.key() != "name") add(it.value());
  std::string id = o.contains("id") ? "#" + chip_value(o["id"]) : "";
  return id.empty() || rest.empty() ? id + rest : id + " " + rest;
}

// What the template needs to show one record: time, action, result and the other members as key=value.
json presentation_row(const json& entry) {
  json row = {{"is_record", entry.is_object()}, {"time", ""}, {"action", ""}, {"result", ""},
              {"has_result", false}, {"result_ok", false}, {"details", json::array()}, {"lists", json::array()},
              {"raw", ""}};
  if (!entry.is_object()) {
    row["raw"] = safe_dump(entry);
    return row;
  }
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const std::string& key = it.key();
    if (key == keys::ts) {
      row["time"] = readable_time(it.value());
    } else if (key == keys::action) {
      row["action"] = chip_value(it.value());
    } else if (key == keys::result) {
      row["result"] = chip_value(it.value());
      row["has_result"] = true;
      row["result_ok"] = it.value() == "ok";
    } else if (record_list(it.value())) {
      json lines = json::array();
      for (const auto& e : it.value()) lines.push_back(record_line(e));
      row["lists"].push_back({{"key", key}, {"lines", std::move(lines)}});
    } else if (plain_list(it.value())) {
      std::string joined;
      for (const auto& e : it.value()) joined += (joined.empty() ? "" : " ") + chip_value(e);
      row["details"].push_back({{"key", key}, {"value", joined}});
    } else {
      row["details"].push_back({{"key", key}, {"value", chip_value(it.value())}});
    }
  }
  if (!row["has_result"].get<bool>()) {
    std::string r = audit::implied_result(entry);
    row["result"] = r;
    row["has_result"] = true;
    row["result_ok"] = r == "ok";
    row["result_partial"] = r == "partial" || r == "started";
  }
  return row;
}

PageReply audit_view(const PageRequest&) {
  std::string path = paths::audit_log_path().string();
  json entries = json::array();
  std::size_t total = 0;
  // Counted as it streams by: only the lines shown are held.
  audit::AuditLogTail log = audit::read_audit_tail(path, kPageEntries);
  if (log.exists && !log.error) {
    total = log.total_lines;
    entries = parse_newest(std::vector<std::string_view>(log.lines.begin(), log.lines.end()), kPageEntries);
  }
  json rows = json::array();
  for (const auto& e : entries) rows.push_back(presentation_row(e));
  json ctx = {{"log_path", path},
              {"total_entries", total},
              {"rows", rows},
              {"has_entries", !entries.empty()},
              {"has_log", log.exists},
              {"shown_entries", entries.size()},
              {"capped", total > kPageEntries},
              {"read_error", log.error ? json(*log.error) : json(nullptr)}};
  add_append_failure(ctx, path);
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
  json record = {{keys::action, actions::audit_log_cleared}, {keys::result, "ok"}};
  _audit(record);
  return PageReply::redirect("/audit");
}

}  // namespace

const PageRegistration kPages{
    [](Router& r) {
      r.add("GET", "/audit", audit_view);
      r.add("GET", "/audit/download", audit_download);
      r.add("POST", "/audit/clear", audit_clear);
    },
    {{"audit.html", "Audit log", "audit"}},
    {{100, "audit", "Audit log", "/audit", true}}};

}  // namespace tallywick::pages
