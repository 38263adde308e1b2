#include <ctime>
#include <cstdio>
#include <string>
#include <string_view>

#include "tallywick/json_text.h"
#include "tallywick/pages/licence_figures.h"
#include "tallywick/paths.h"
#include "tallywick/sc/creds.h"
#include "tallywick/audit/reader.h"
#include "tallywick/web/creds_view.h"
#include "tallywick/web/page.h"

namespace tallywick::pages {

using audit::AuditLogText;
using audit::read_audit_log;
using web::creds_to_json;
using web::PageRequest;
using web::PageReply;
using web::Router;
using web::PageRegistration;

using nlohmann::json;

namespace {

// "YYYY-MM-DDTHH:MM:SS+00:00" as Unix seconds; 0 when it reads otherwise.
long long epoch_of(const std::string& ts) {
  std::tm tm{};
  char zone[8] = {};
  if (std::sscanf(ts.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%6s", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, zone) != 7 ||
      std::string_view(zone) != "+00:00")
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<long long>(timegm(&tm));
}

// The licence figures of the newest audit record that holds them: the licence
// page's, or a reclaim plan's (counted the same way). Read from the local log
// only, so the dashboard never waits for the server. Null when there is none.
json last_licence_figures() {
  AuditLogText log = read_audit_log(paths::audit_log_path(), false);
  if (!log.exists || log.error) return nullptr;
  auto lines = audit::split_lines(log.text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    const bool licence = line.find("\"license_view\"") != std::string_view::npos;
    if (!licence && line.find("\"reclaim_plan\"") == std::string_view::npos) continue;
    json rec = json::parse(line.begin(), line.end(), nullptr, false);
    if (!rec.is_object() || !rec.contains("actual_ips_seen") || !rec["actual_ips_seen"].is_number_integer()) continue;
    const std::string action = rec.value("action", "");
    if (action != "license_view" && action != "reclaim_plan") continue;

    const long long counted = rec["actual_ips_seen"].get<long long>();
    const json licensed = rec.value("licensed_ips", json());
    const std::string ts = rec.contains("ts") && rec["ts"].is_string() ? rec["ts"].get<std::string>() : "";
    json out = {{"counted", counted},
                {"ts", ts},
                {"epoch", epoch_of(ts)},
                {"has_epoch", epoch_of(ts) > 0},
                {"from_licence_page", action == "license_view"}};
    // A count recorded as incomplete stays a lower bound here too.
    const bool incomplete = rec.value("count_incomplete", json()) == true;
    json failed = json::array();
    if (rec.contains("count_failed_repos") && rec["count_failed_repos"].is_array())
      for (const json& f : rec["count_failed_repos"])
        if (f.is_object())
          failed.push_back({{"id", json_as_text(f.value("id", json()))}, {"name", json_as_text(f.value("name", json()))}});
    out["count_failed_repos"] = std::move(failed);
    const json active = rec.value("server_active_ips", json());
    out["has_server_active"] = active.is_number_integer() && active.get<long long>() >= 0;
    out["server_active_ips"] = out["has_server_active"].get<bool>() ? active : json(nullptr);
    out["licensed_from_status"] = rec.value("licensed_ips_source", json()) == "status";
    add_usage(out, licensed, counted, !incomplete);
    return out;
  }
  return nullptr;
}

PageReply index(const PageRequest&) {
  auto stored = sc::creds::load();
  bool connected = stored && stored->is_configured();
  json figures = last_licence_figures();
  return PageReply::page("index.html", {{"connected", connected},
                                        {"creds", creds_to_json(stored)},
                                        {"last_figures", figures},
                                        {"has_last_figures", !figures.is_null()},
                                        {"now_epoch", now_epoch()}});
}

}  // namespace

const PageRegistration kPages{
    [](Router& r) {
      r.add("GET", "/", index);
    },
    {{"index.html", "Dashboard", "home"}},
    {{10, "home", "Dashboard", "/"}}};

}  // namespace tallywick::pages
