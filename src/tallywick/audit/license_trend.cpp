#include "tallywick/audit/license_trend.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "tallywick/audit/record.h"
#include "tallywick/json_text.h"

namespace tallywick::audit {

namespace {

using nlohmann::json;

bool mentions_trend_action(std::string_view line) {
  for (std::string_view action : {actions::license_view, actions::list_repos, actions::scan_result_delete,
                                  actions::scan_result_bulk_delete, actions::arrivals_view})
    if (line.find(action) != std::string_view::npos) return true;
  return false;
}

}  // namespace

Trend license_trend(const std::vector<std::string_view>& lines) {
  Trend t;
  std::map<long long, ImportMark> imports;  // by result id: a later record replaces an earlier one
  for (std::string_view line : lines) {
    if (!mentions_trend_action(line)) continue;
    json rec = json::parse(line.begin(), line.end(), nullptr, false);
    auto ts = record_time(rec);
    if (!ts || !rec.contains(keys::action)) {
      ++t.skipped;
      continue;
    }
    const json& action = rec[keys::action];
    auto member = [&](const char* name) { return rec.contains(name) ? json_whole_number(rec[name]) : std::nullopt; };
    if (action == actions::license_view || action == actions::list_repos) {
      auto counted = member(action == actions::license_view ? keys::actual_ips_seen : keys::total_ips_actual);
      if (!counted || *counted < 0) {
        ++t.skipped;
        continue;
      }
      TrendPoint p;
      p.ts = *ts;
      p.counted = *counted;
      // Records written before the key existed count as complete.
      p.incomplete = rec.value(keys::count_incomplete, json()) == true;
      if (action == actions::license_view) {
        auto lic = member(keys::licensed_ips);
        if (lic && *lic >= 0) p.licensed = lic;
        auto active = member(keys::server_active_ips);
        if (active && *active >= 0) p.server_active = active;
      }
      t.points.push_back(p);
    } else if (action == actions::scan_result_delete) {
      if (rec.value(keys::result, json()) == "ok") t.deletions.push_back({*ts, 1});
    } else if (action == actions::scan_result_bulk_delete) {
      auto ok = member(keys::deleted_ok);
      if (ok && *ok > 0) t.deletions.push_back({*ts, *ok});
    } else if (action == actions::arrivals_view && rec.contains(keys::arrivals) && rec[keys::arrivals].is_array()) {
      for (const json& a : rec[keys::arrivals]) {
        if (!a.is_object()) continue;
        auto num = [&](const char* name) { return a.contains(name) ? json_whole_number(a[name]) : std::nullopt; };
        auto id = num(keys::result_id), finished = num("finished"), brought = num("new_addresses");
        if (!id || !finished || *finished <= 0 || !brought || *brought <= 0) continue;
        std::string name = a.contains("scan_name") && a["scan_name"].is_string() ? a["scan_name"].get<std::string>() : "";
        imports[*id] = ImportMark{*finished, *id, std::move(name), *brought};
      }
    }
  }
  for (auto& [id, mark] : imports) t.imports.push_back(std::move(mark));
  std::stable_sort(t.imports.begin(), t.imports.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  // Parallel requests can write their lines a moment out of time order.
  std::stable_sort(t.points.begin(), t.points.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  std::stable_sort(t.deletions.begin(), t.deletions.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  return t;
}

}  // namespace tallywick::audit
