#include <ctime>
#include <cstdio>
#include <string>
#include <string_view>

#include "tallywick/audit/reader.h"
#include "tallywick/json_text.h"
#include "tallywick/pages/license_figures.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/paths.h"
#include "tallywick/sc/creds.h"
#include "tallywick/text.h"
#include "tallywick/web/creds_view.h"

namespace tallywick::pages {

using audit::AuditLogText;
using audit::read_audit_log;
using web::creds_to_json;

namespace {

// The licence figures of the newest audit record that holds them: the licence
// page's, or a reclaim plan's (counted the same way). Read from the local log
// only, so the dashboard never waits for the server. Null when there is none.
json last_license_figures() {
  AuditLogText log = read_audit_log(paths::audit_log_path(), false);
  if (!log.exists || log.error) return nullptr;
  auto lines = text::lines_with_ends(log.text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    const bool licence = line.find(audit::actions::license_view) != std::string_view::npos;
    if (!licence && line.find(audit::actions::reclaim_plan) == std::string_view::npos) continue;
    json rec = json::parse(line.begin(), line.end(), nullptr, false);
    if (!rec.is_object()) continue;
    const std::string action = rec.value(audit::keys::action, "");
    if (action != audit::actions::license_view && action != audit::actions::reclaim_plan) continue;
    auto counted = json_whole_number(rec.value(audit::keys::actual_ips_seen, json()));
    if (!counted) continue;

    const json licensed = rec.value(audit::keys::licensed_ips, json());
    const json& ts = rec.value(audit::keys::ts, json());
    const long long epoch = audit::record_time(rec).value_or(0);
    json out = {{"counted", *counted},
                {"ts", ts.is_string() ? ts : json("")},
                {"epoch", epoch},
                {"has_epoch", epoch > 0},
                {"from_licence_page", action == audit::actions::license_view}};
    // A count recorded as incomplete stays a lower bound here too.
    const bool incomplete = rec.value(audit::keys::count_incomplete, json()) == true;
    json failed = json::array();
    const json listed = rec.value(audit::keys::count_failed_repos, json());
    if (listed.is_array())
      for (const json& f : listed)
        if (f.is_object())
          failed.push_back({{"id", json_as_text(f.value("id", json()))}, {"name", json_as_text(f.value("name", json()))}});
    out["count_failed_repos"] = std::move(failed);
    auto active = json_whole_number(rec.value(audit::keys::server_active_ips, json()));
    out["has_server_active"] = active && *active >= 0;
    out["server_active_ips"] = out["has_server_active"].get<bool>() ? json(*active) : json(nullptr);
    out["licensed_from_status"] = rec.value(audit::keys::licensed_ips_source, json()) == "status";
    add_usage(out, licensed, *counted, !incomplete);
    return out;
  }
  return nullptr;
}

PageReply index(const PageRequest&) {
  auto stored = sc::creds::load();
  bool connected = stored && stored->is_configured();
  json figures = last_license_figures();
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
