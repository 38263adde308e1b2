/*
 * Reads two things out of audit records: their time as Unix seconds, and a result for those that
 * state none. record_time takes the stamp from the JSON and leaves the strict checking to
 * parse_time, so a missing stamp and a malformed one both come back as nothing.
 */
#include "tallywick/audit/record.h"

#include <ctime>

#include "tallywick/json_text.h"

namespace tallywick::audit {

std::optional<long long> parse_time(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS+00:00
  if (s.size() != 25 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s.substr(19) != "+00:00")
    return std::nullopt;
  // Gives -1 for a non-digit, which fails the range checks below because no field may be negative.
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
  // timegm takes the fields as UTC, matching the required +00:00; a second of 60 rolls into the
  // next minute.
  return static_cast<long long>(timegm(&tm));
}

std::optional<long long> record_time(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  auto ts = record.find(keys::ts);
  if (ts == record.end() || !ts->is_string()) return std::nullopt;
  return parse_time(ts->get_ref<const std::string&>());
}

std::string implied_result(const nlohmann::json& record) {
  auto action = record.value(keys::action, nlohmann::json());
  if (action == actions::scan_result_bulk_delete_started || action == actions::scan_result_delete_started)
    return "started";
  if (record.value(keys::action, nlohmann::json()) == actions::scan_result_bulk_delete) {
    // An unreadable count is taken as 0. So 3 deleted and 2 failed give "partial", 0 and 2 "fail",
    // 0 and 0 "ok".
    auto count = [&](const char* k) { return json_whole_number(record.value(k, nlohmann::json())).value_or(0); };
    long long ok = count(keys::deleted_ok), fail = count(keys::deleted_fail);
    if (fail == 0) return "ok";
    return ok == 0 ? "fail" : "partial";
  }
  return "ok";
}

}  // namespace tallywick::audit
