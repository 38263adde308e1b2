/*
 * Turns audit lines into two series in time order, address counts and deletions. A substring test
 * picks candidate lines, which are then parsed, dated and sorted by action into points or
 * deletions. Candidates that cannot be parsed, lack a readable time or action, or carry no usable
 * count are tallied in `skipped`; deletions that removed nothing are left out without being
 * tallied.
 */
#include "tallywick/audit/licence_trend.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace tallywick::audit {

namespace {

using nlohmann::json;

std::optional<long long> whole(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Below 9e15 a double still holds each whole number exactly, so the cast loses nothing: 12.0
    // gives 12, while 12.5 gives nothing.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9e15) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Fifteen digits fit easily in a long long, so the loop needs no overflow check. Signs and
    // spaces are refused.
    if (s.empty() || s.size() > 15) return std::nullopt;
    long long n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// Just a filter to avoid parsing unrelated lines. The quoted text may stand in another field, so
// licence_trend checks the action again after parsing.
bool mentions_trend_action(std::string_view line) {
  return line.find("\"license_view\"") != std::string_view::npos ||
         line.find("\"list_repos\"") != std::string_view::npos ||
         line.find("\"scan_result_") != std::string_view::npos;
}

}  // namespace

std::optional<long long> parse_audit_time(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS+00:00
  if (s.size() != 25 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s.substr(19) != "+00:00")
    return std::nullopt;
  // A non-digit gives -1, which fails the range test below for each of the fields.
  auto num = [&](std::size_t at, std::size_t len) -> int {
    int v = 0;
    for (std::size_t k = at; k < at + len; ++k) {
      if (s[k] < '0' || s[k] > '9') return -1;
      v = v * 10 + (s[k] - '0');
    }
    return v;
  };
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC, matching the required +00:00; mktime would apply the local
  // zone. A second of 60 carries into the next minute.
  return static_cast<long long>(timegm(&tm));
}

Trend licence_trend(const std::vector<std::string_view>& lines) {
  Trend t;
  for (std::string_view line : lines) {
    if (!mentions_trend_action(line)) continue;
    json rec = json::parse(line.begin(), line.end(), nullptr, false);
    if (!rec.is_object() || !rec.contains("ts") || !rec["ts"].is_string() || !rec.contains("action")) {
      ++t.skipped;
      continue;
    }
    auto ts = parse_audit_time(rec["ts"].get_ref<const std::string&>());
    if (!ts) {
      ++t.skipped;
      continue;
    }
    const json& action = rec["action"];
    auto member = [&](const char* name) { return rec.contains(name) ? whole(rec[name]) : std::nullopt; };
    if (action == "license_view" || action == "list_repos") {
      // The two actions store the same measure under different keys.
      auto counted = member(action == "license_view" ? "actual_ips_seen" : "total_ips_actual");
      if (!counted || *counted < 0) {
        ++t.skipped;
        continue;
      }
      TrendPoint p{*ts, *counted, std::nullopt};
      // Records written before the key existed count as complete.
      p.incomplete = rec.contains("count_incomplete") && rec["count_incomplete"] == true;
      if (action == "license_view") {
        // Unlike the count, a missing or negative licence does not reject the record; the point is
        // kept with the field empty.
        auto lic = member("licensed_ips");
        if (lic && *lic >= 0) p.licensed = lic;
        auto active = member("server_active_ips");
        if (active && *active >= 0) p.server_active = active;
      }
      t.points.push_back(p);
    } else if (action == "scan_result_delete") {
      // The json default lets a missing or non-string result compare as unequal instead of
      // throwing.
      if (rec.value("result", json()) == "ok") t.deletions.push_back({*ts, 1});
    } else if (action == "scan_result_bulk_delete") {
      auto ok = member("deleted_ok");
      if (ok && *ok > 0) t.deletions.push_back({*ts, *ok});
    }
  }
  // Parallel requests can write their lines a moment out of time order.
  std::stable_sort(t.points.begin(), t.points.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  // Stable sorting keeps entries of the same second in the order of `lines`.
  std::stable_sort(t.deletions.begin(), t.deletions.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  return t;
}

}  // namespace tallywick::audit
