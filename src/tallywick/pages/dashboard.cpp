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

using web::creds_to_json;

namespace {

// A record that holds licence figures: the licence page's, or a reclaim
// plan's (counted the same way).
json figures_record(std::string_view line) {
  const bool licence = line.find(audit::actions::license_view) != std::string_view::npos;
  if (!licence && line.find(audit::actions::reclaim_plan) == std::string_view::npos) return nullptr;
  json rec = json::parse(line.begin(), line.end(), nullptr, false);
  if (!rec.is_object()) return nullptr;
  const std::string action = rec.value(audit::keys::action, "");
  if (action != audit::actions::license_view && action != audit::actions::reclaim_plan) return nullptr;
  if (!json_whole_number(rec.value(audit::keys::actual_ips_seen, json()))) return nullptr;
  return rec;
}

// Searched from the end of the log, and later only in what was appended, so a
// long log does not slow the dashboard.
audit::NewestLine newest_figures([](std::string_view line) { return !figures_record(line).is_null(); });

// The licence figures of the newest audit record that holds them. Read from
// the local log only, so the dashboard never waits for the server. Null when
// there is none.
json last_license_figures() {
  auto line = newest_figures.find(paths::audit_log_path());
  if (!line) return nullptr;
  json rec = figures_record(*line);
  if (rec.is_null()) return nullptr;
  const std::string action = rec.value(audit::keys::action, "");
  auto counted = json_whole_number(rec.value(audit::keys::actual_ips_seen, json()));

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
  const bool has_active = active && *active >= 0;
  out["has_server_active"] = has_active;
  out["server_active_ips"] = has_active ? json(*active) : json(nullptr);
  out["licensed_from_status"] = rec.value(audit::keys::licensed_ips_source, json()) == "status";
  LicenceFigures(licensed, *counted, !incomplete).add_to(out);
  return out;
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
