// `tallywick check`: the licence page's reading, once, as a monitoring plugin
// reports it.
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/launcher.h"
#include "tallywick/audit/license_forecast.h"
#include "tallywick/audit/record.h"
#include "tallywick/audit/writer.h"
#include "tallywick/json_text.h"
#include "tallywick/pages/license_figures.h"
#include "tallywick/paths.h"
#include "tallywick/sc/license_counts.h"
#include "tallywick/web/page_client.h"

namespace tallywick::launcher {
namespace {

using nlohmann::json;

const char* status_word(int status) {
  switch (status) {
    case kCheckOk: return "OK";
    case kCheckWarning: return "WARNING";
    case kCheckCritical: return "CRITICAL";
    default: return "UNKNOWN";
  }
}

// Server text on the one line: no line breaks, and no '|' that would start
// the performance data early.
std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there,
  // compare below 0x20 and turn into blanks.
  for (char c : text) {
    if (c == '|') out += '/';
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += ' ';
    else out += c;
  }
  return out;
}

// Puts a comma wherever the digits still to come are a multiple of three: for 1234567 that is
// before the 2 (six left) and the 5 (three left), giving "1,234,567". The sign is kept apart so
// that it is not counted as a digit.
std::string number_text(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out = n < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string percent_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", v);
  return buf;
}

// One result in both output forms: summary and perf make up the plain line, object is the JSON.
// The status is also the exit status and starts as unknown.
struct Check {
  int status = kCheckUnknown;
  std::string summary;  // the line before '|'
  std::string perf;     // after it
  json object = json::object();
};

// Null when there is no forecast to state. The weekly rate is rounded to one decimal: 1.234 a day
// times 70 is 86.38, rounded to 86, then divided by 10 gives 8.6.
json forecast_json(const audit::Forecast& f) {
  if (!f.said()) return nullptr;
  return {{"text", f.text},
          {"basis", f.basis},
          {"readings", f.readings},
          {"days", f.days()},
          {"per_week", std::round(f.per_day * 70.0) / 10.0},
          {"crosses_at", f.crosses_at ? json(utc_iso(*f.crosses_at)) : json(nullptr)}};
}

// The reason is flattened for the printed line but goes into the JSON as it is, where escaping
// takes care of line breaks. perf stays empty, so run_check prints no '|'.
Check unknown(const std::string& why) {
  Check c;
  c.status = kCheckUnknown;
  c.summary = "LICENCE UNKNOWN - " + one_line(why);
  c.object = {{"status", "UNKNOWN"}, {"exit_status", kCheckUnknown}, {"error", why}};
  return c;
}

// Weighs one reading as the licence page does (licence_standing) and says it on one line.
Check weigh(const sc::LicenseCounts& counts, int warn_percent, const audit::Forecast& forecast) {
  Check c;
  const json& licensed_ips = counts.licensed_ips;
  const pages::LicenceStanding s = pages::licence_standing(licensed_ips, counts.counted, counts.complete());
  const std::optional<long long>& active = counts.status.active_ips;

  std::optional<long long> warn_at;
  // Rounds up to a whole address, so the warning never starts below the stated percentage. 80% of
  // 1,001 is 800.8: (80080 + 99) / 100 gives 801. At 100% the level is the licence itself.
  if (s.licensed) warn_at = (*s.licensed * warn_percent + 99) / 100;
  // Why the state cannot be told, when it cannot.
  std::string why;
  // A missing licence number comes before an incomplete count, so when both apply only the first
  // is given as the reason.
  if (!s.licensed)
    why = licensed_ips.is_null() ? "the server states no licensed IP number"
                                 : "the server's licensed IPs \"" + one_line(json_as_text(licensed_ips)) +
                                       "\" are not a number";
  else if (!s.complete)
    why = std::to_string(counts.failed.size()) + " of " + std::to_string(counts.repo_n) +
          " repositories could not be counted";
  // The order matters. An incomplete count of 900 against 1,000 must be unknown, because the
  // repositories not counted might hold the rest, but 1,100 is already too many. The last branch
  // may read warn_at, since an empty reason means there is a licence number and so a level.
  if (s.over) c.status = kCheckCritical;  // a lower bound over the licence is over it all the same
  else if (!why.empty()) c.status = kCheckUnknown;
  else c.status = counts.counted >= *warn_at ? kCheckWarning : kCheckOk;

  // The figures, a bound named as a bound.
  const std::string at_least = s.complete ? "" : "at least ";
  std::string figures = at_least + number_text(counts.counted) + " IPs counted";
  if (s.licensed) {
    figures = at_least + number_text(counts.counted) + " of " + number_text(*s.licensed) + " licensed IPs counted";
    if (s.percent) figures += " (" + percent_text(*s.percent) + ")";
    if (s.over) figures += ", over the licence by " + at_least + number_text(s.over_by);
    else if (s.headroom) figures += ", " + number_text(*s.headroom) + " left";
    if (c.status == kCheckWarning)
      figures += ", at or above the warning level of " + std::to_string(warn_percent) + "% (" +
                 number_text(*warn_at) + ")";
  }
  // Names each repository that failed, so the line alone tells what is lacking. Names and errors
  // come from outside and pass through one_line to keep the output on a single line.
  if (!s.complete) {
    std::string names;
    for (const auto& f : counts.failed)
      names += (names.empty() ? "" : "; ") + one_line(f.repo_name) + " (#" + std::to_string(f.repo_id) + "): " +
               one_line(f.error);
    figures += "; " + std::to_string(counts.failed.size()) + " of " + std::to_string(counts.repo_n) +
               " repositories could not be counted, so the count is a lower bound: " + names;
  }
  if (active) figures += "; the server's own count " + number_text(*active);
  if (!s.licensed) figures += "; " + why;
  if (forecast.said()) figures += "; forecast: " + forecast.text + ", " + forecast.basis;
  c.summary = std::string("LICENCE ") + status_word(c.status) + " - " + figures;

  // label=value;warn;crit;min;max, "U" for a value that cannot be determined.
  c.perf = "counted=" + (s.complete ? std::to_string(counts.counted) : std::string("U")) + ";" +
           (warn_at ? std::to_string(*warn_at) : "") + ";" + (s.licensed ? std::to_string(*s.licensed) : "") + ";0;" +
           (s.licensed ? std::to_string(*s.licensed) : "");
  if (s.licensed) c.perf += " licensed=" + std::to_string(*s.licensed);
  if (active) c.perf += " server_active=" + std::to_string(*active);

  json failed = json::array();
  for (const auto& f : counts.failed) failed.push_back({{"id", f.repo_id}, {"name", f.repo_name}, {"error", f.error}});
  // "counted" is null unless the count is complete, while "counted_at_least" always carries the
  // number, so a reader of the first cannot mistake a bound for a total.
  c.object = {{"status", status_word(c.status)},
              {"exit_status", c.status},
              {"counted", s.complete ? json(counts.counted) : json(nullptr)},
              {"counted_at_least", counts.counted},
              {"count_complete", s.complete},
              {"licensed", s.licensed ? json(*s.licensed) : json(nullptr)},
              {"licensed_ips_reported", licensed_ips},
              {"licensed_source", counts.licensed_source.empty() ? json(nullptr) : json(counts.licensed_source)},
              {"server_active", active ? json(*active) : json(nullptr)},
              {"warn_percent", warn_percent},
              {"warn_at", warn_at ? json(*warn_at) : json(nullptr)},
              {"usage_percent", s.percent ? json(*s.percent) : json(nullptr)},
              {"headroom", s.headroom ? json(*s.headroom) : json(nullptr)},
              {"over_licence", s.over},
              {"over_by", s.over ? json(s.over_by) : json(nullptr)},
              {"repositories", counts.repo_n},
              {"failed_repositories", std::move(failed)},
              {"forecast", forecast_json(forecast)},
              {"error", why.empty() ? json(nullptr) : json(why)}};
  return c;
}

// Loads the settings, reads the counts, logs the reading, then loads the trend and weighs the
// counts against it. Failures to connect or read return early as unknown, before anything is
// logged. Other exceptions are left to run_check.
Check read_and_weigh(const Options& options) {
  std::unique_ptr<sc::TenableScClient> client;
  try {
    client = web::_get_client();
  } catch (const std::exception& e) {
    return unknown(std::string("the settings could not be read: ") + e.what());
  }
  if (!client)
    return unknown("no connection settings in " + paths::sc_creds_path().string() +
                   ": enter them under Settings in Tallywick first");
  sc::LicenseCounts counts;
  try {
    counts = sc::read_license_counts(*client, options.concurrency);
  } catch (const sc::ScError& e) {
    return unknown(std::string("the server could not be read: ") + e.what());
  }
  // The page's record, so a timer's readings feed the trend.
  json record = pages::license_view_record(counts);
  record[audit::keys::read_by] = "check";
  // Logged before the trend is loaded below, so that the forecast can take this reading into
  // account.
  audit::_audit(record);
  // Needed here just for the licence number the forecast runs against; weigh works out the same
  // standing again from the same counts.
  const pages::LicenceStanding s =
      pages::licence_standing(counts.licensed_ips, counts.counted, counts.complete());
  audit::TrendTail tail = pages::read_license_trend();
  const audit::Forecast forecast = audit::license_forecast(tail.trend, now_epoch(), s.licensed);
  Check c = weigh(counts, options.warn_percent, forecast);
  // Null when the record carries no timestamp.
  c.object["read_at"] = record.value(audit::keys::ts, json(nullptr));
  return c;
}

}  // namespace

// Whatever read_and_weigh throws as a std::exception still ends in a status line and the unknown
// exit status, because a monitoring system needs both. In JSON the performance data is left out,
// as its figures are already fields of the object.
int run_check(const Options& options) {
  Check c;
  try {
    c = read_and_weigh(options);
  } catch (const std::exception& e) {
    c = unknown(std::string("the check failed: ") + e.what());
  }
  if (options.json) {
    c.object["summary"] = c.summary;
    std::printf("%s\n", safe_dump(c.object).c_str());
  } else {
    std::printf("%s%s%s\n", c.summary.c_str(), c.perf.empty() ? "" : " | ", c.perf.c_str());
  }
  std::fflush(stdout);
  return c.status;
}

}  // namespace tallywick::launcher
