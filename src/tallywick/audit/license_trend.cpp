/*
 * Turns audit log lines into a licence trend of dated address counts, deletions and imports. Both
 * entry points feed lines one at a time to the same classifier, which appends to a shared Trend,
 * and finish with one sort that also reduces imports to one per result. That step relies on
 * imports standing in log order, so the backward tail reading has to reverse its lists first.
 */
#include "tallywick/audit/license_trend.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "tallywick/audit/reader.h"
#include "tallywick/audit/record.h"
#include "tallywick/json_text.h"

namespace tallywick::audit {

namespace {

using nlohmann::json;

bool mentions_trend_action(std::string_view line) {
  // A substring test ahead of the costlier parse, and it may let too much through:
  // "scan_result_delete" also matches inside "scan_result_delete_started", so add_line compares
  // the parsed action exactly.
  for (std::string_view action : {actions::license_view, actions::list_repos, actions::scan_result_delete,
                                  actions::scan_result_bulk_delete, actions::arrivals_view})
    if (line.find(action) != std::string_view::npos) return true;
  return false;
}

enum class LineKind { other, skipped, point, deletion };

// Adds what one line contributes to `t`.
LineKind add_line(Trend& t, std::string_view line) {
  if (!mentions_trend_action(line)) return LineKind::other;
  // With exceptions off, bad JSON yields a discarded value, which is no object; record_time then
  // gives nothing and the line is counted as skipped instead of throwing.
  json rec = json::parse(line.begin(), line.end(), nullptr, false);
  auto ts = record_time(rec);
  if (!ts || !rec.contains(keys::action)) {
    ++t.skipped;
    return LineKind::skipped;
  }
  const json& action = rec[keys::action];
  auto member = [&](const char* name) { return rec.contains(name) ? json_whole_number(rec[name]) : std::nullopt; };
  if (action == actions::license_view || action == actions::list_repos) {
    auto counted = member(action == actions::license_view ? keys::actual_ips_seen : keys::total_ips_actual);
    if (!counted || *counted < 0) {
      ++t.skipped;
      return LineKind::skipped;
    }
    TrendPoint p;
    p.ts = *ts;
    p.counted = *counted;
    // Records written before the key existed count as complete.
    p.incomplete = rec.value(keys::count_incomplete, json()) == true;
    if (action == actions::license_view) {
      // A missing or negative licence or server count leaves that field empty but keeps the
      // reading.
      auto lic = member(keys::licensed_ips);
      if (lic && *lic >= 0) p.licensed = lic;
      auto active = member(keys::server_active_ips);
      if (active && *active >= 0) p.server_active = active;
    }
    t.points.push_back(p);
    return LineKind::point;
  }
  if (action == actions::scan_result_delete) {
    if (rec.value(keys::result, json()) == "ok") {
      t.deletions.push_back({*ts, 1});
      return LineKind::deletion;
    }
  } else if (action == actions::scan_result_bulk_delete) {
    auto ok = member(keys::deleted_ok);
    if (ok && *ok > 0) {
      t.deletions.push_back({*ts, *ok});
      return LineKind::deletion;
    }
  } else if (action == actions::arrivals_view && rec.contains(keys::arrivals) && rec[keys::arrivals].is_array()) {
    for (const json& a : rec[keys::arrivals]) {
      if (!a.is_object()) continue;
      auto num = [&](const char* name) { return a.contains(name) ? json_whole_number(a[name]) : std::nullopt; };
      auto id = num(keys::result_id), finished = num("finished"), brought = num("new_addresses");
      // An unusable entry is dropped alone: the record's other entries still count, and `skipped`
      // does not change.
      if (!id || !finished || *finished <= 0 || !brought || *brought <= 0) continue;
      std::string name = a.contains("scan_name") && a["scan_name"].is_string() ? a["scan_name"].get<std::string>() : "";
      std::optional<bool> exact;
      if (a.contains("exact") && a["exact"].is_boolean()) exact = a["exact"].get<bool>();
      t.imports.push_back(ImportMark{*finished, *id, std::move(name), *brought, exact});
    }
  }
  return LineKind::other;
}

// Parallel requests can write their lines a moment out of time order. The
// imports are in the log's order: one mark per result, from its latest record.
void sort_by_time(Trend& t) {
  // Later records overwrite earlier ones: if result 7 is logged with 40 new addresses and
  // afterwards with 35, the 35 stays. The map also hands the marks back by id, an order the stable
  // sort keeps for equal finish times.
  std::map<long long, ImportMark> by_id;
  for (ImportMark& m : t.imports) by_id[m.result_id] = std::move(m);
  t.imports.clear();
  for (auto& [id, mark] : by_id) t.imports.push_back(std::move(mark));
  std::stable_sort(t.imports.begin(), t.imports.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  std::stable_sort(t.points.begin(), t.points.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  std::stable_sort(t.deletions.begin(), t.deletions.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
}

}  // namespace

Trend license_trend(const std::vector<std::string_view>& lines) {
  Trend t;
  for (std::string_view line : lines) add_line(t, line);
  sort_by_time(t);
  return t;
}

TrendTail license_trend_tail(const std::filesystem::path& log, std::size_t max_points, std::uint64_t max_bytes) {
  TrendTail out;
  // Only a reading can make the callback stop the scan; deletions, imports and skipped lines do
  // not count towards the limit. The line is added before the test, so a limit of 0 still takes
  // one reading.
  LogTailScan scan = scan_lines_backwards(
      log, [&](std::string_view line) { return add_line(out.trend, line) != LineKind::point || out.trend.points.size() < max_points; },
      max_bytes);
  out.exists = scan.exists;
  out.error = scan.error;
  if (scan.error) {
    // Lines may have been added before the reading failed; a partial series is not handed out.
    out.trend = Trend{};
    return out;
  }
  out.whole_log = scan.reached_start;
  // Read newest first: back into the log's order, so equal times keep it as the whole-file reading does.
  std::reverse(out.trend.points.begin(), out.trend.points.end());
  std::reverse(out.trend.deletions.begin(), out.trend.deletions.end());
  // Without this the oldest record of a result would win in sort_by_time.
  std::reverse(out.trend.imports.begin(), out.trend.imports.end());
  sort_by_time(out.trend);
  return out;
}

}  // namespace tallywick::audit
