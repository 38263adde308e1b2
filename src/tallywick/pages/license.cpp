/*
 * Turns licence facts and counted addresses into the licence page, and supplies the figures, trend
 * and audit keys as separate functions for reuse. One read of the counts feeds the audit record,
 * the comparison with the licence and the notes on failed repositories. The comparison is worked
 * out once as a standing, which LicenceFigures then writes into a template context. The trend
 * comes from the audit log instead of the server, and the view hands over its own record before
 * reading that log. Throughout, an unknown number stays null or absent and is not turned into
 * zero.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/audit/license_forecast.h"
#include "tallywick/audit/license_trend.h"
#include "tallywick/audit/reader.h"
#include "tallywick/json_text.h"
#include "tallywick/pages/license_figures.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/pages/trend_chart.h"
#include "tallywick/paths.h"
#include "tallywick/sc/license_counts.h"
#include "tallywick/text.h"
#include "tallywick/web/render.h"

namespace tallywick::pages {


using sc::LicenseCounts;
using sc::read_license_counts;

// The one place that decides whether a reported value is a usable number. When it is not,
// licence_standing stops early and the page shows the reported text without any comparison.
std::optional<long long> licensed_number(const json& v) { return sc::whole_count(v); }

namespace {

// True for null, false, zero, and empty text, lists and objects. The comparison with 0 is numeric,
// so 0.0 counts as empty too.
bool is_empty_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return true;
    case json::value_t::boolean: return !v.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return v == 0;
    case json::value_t::string:
    case json::value_t::array:
    case json::value_t::object: return v.empty();
    default: return false;
  }
}

// A reply value for display: null shows as a dash, everything else as text.
json display(const json& v) {
  // Only null is missing: an empty text stays an empty text with missing false.
  bool missing = v.is_null();
  return {{"text", missing ? std::string("\u2014") : json_as_text(v)}, {"missing", missing}};
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Two decimals for the bar widths, so a third of the bar is "33.33". snprintf cuts an overlong
// number instead of writing past the buffer.
std::string percent_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

json fact_rows(const json& lic) {
  const std::pair<const char*, const char*> facts[] = {{"sc_version", "Tenable.sc version"},
                                                       {"sc_build", "Build"},
                                                       {"mode", "Licence mode"},
                                                       {"licensed_ips", "Licensed IPs (as reported)"},
                                                       {"activation_code", "Activation code"},
                                                       {"expires", "Expires"}};
  json rows = json::array();
  for (const auto& [key, label] : facts) {
    // lic is const, so this lookup cannot add a key: the JSON made from the facts must hold every
    // key in the table above, with null for what is unknown.
    const json& v = lic[key];
    json row = display(v);
    row["label"] = label;
    // Expiry sent as Unix seconds is shown as a date as well.
    std::optional<long long> epoch;
    if (std::string(key) == "expires") {
      if (v.is_number_integer() || v.is_string()) epoch = json_whole_number(v);
    }
    // The threshold keeps other whole numbers from being read as times. 1767225600 passes as Unix
    // seconds, while a date written as 20301231 is below 100000000 and stays plain text.
    row["is_time"] = epoch && *epoch > 100000000;
    row["epoch"] = epoch ? *epoch : 0;
    rows.push_back(row);
  }
  return rows;
}

// A value that reads as a Unix time (a whole number past 1973), as seconds.
std::optional<long long> epoch_of(const json& v) {
  // The upper bound shuts out times in milliseconds: 1767225600 is accepted, 1767225600000 is not
  // and would otherwise show as a date far in the future.
  std::optional<long long> n;
  if (v.is_number_integer() || v.is_string()) n = json_whole_number(v);
  if (n && *n > 100000000 && *n < 100000000000LL) return n;
  return std::nullopt;
}

std::string coord(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// How far back the trend reads: a long log costs no more than its newest
// readings (years of daily views) or the bytes they may take among other records.
constexpr std::size_t kTrendReadings = 5000;
// The shift makes this 16777216 bytes, or 16 MiB.
constexpr std::uint64_t kTrendBytes = 16u << 20;

json forecast_view(const audit::Forecast& f) {
  return {{"said", f.said()}, {"text", f.text}, {"basis", f.basis}, {"readings", f.readings}, {"days", f.days()}};
}

}  // namespace

// Counted against licensed IPs over time, from this program's own audit log.
json license_trend_view(std::optional<long long> licensed_now, bool links) {
  audit::TrendTail tail = read_license_trend();
  const audit::Trend& trend = tail.trend;
  // With no points only these two keys exist, so the template has to test has_chart before it uses
  // anything else. The default forecast keeps its usual shape, so that part needs no special case.
  if (trend.points.empty()) return {{"has_chart", false}, {"forecast", forecast_view({})}};
  // Computed before the chart, which takes it by pointer to place the forecast line on the same
  // axes.
  const audit::Forecast forecast = audit::license_forecast(trend, now_epoch(), licensed_now);
  TrendChart c = trend_chart(trend, 720, 240, licensed_now, &forecast);
  json value_ticks = json::array(), time_ticks = json::array(), marks = json::array();
  // SVG text stands on its baseline and y grows downwards, so a label is set 4 units below its
  // tick to look centred on it: a tick at 100.0 has its label at 104.0.
  for (const auto& t : c.value_ticks) value_ticks.push_back({{"y", coord(t.pos)}, {"label_y", coord(t.pos + 4)}, {"value", t.value}});
  for (const auto& t : c.time_ticks) time_ticks.push_back({{"x", coord(t.pos)}, {"label", t.label}, {"anchor", t.anchor}});
  for (const auto& m : c.deletions) marks.push_back({{"x", coord(m.x)}, {"deleted", m.deleted}, {"ts", m.ts}});
  json incomplete = json::array();
  // Positions and values are two parallel lists, matched by index, and must keep the same length
  // and order.
  for (std::size_t i = 0; i < c.incomplete.size(); ++i)
    incomplete.push_back({{"x", coord(c.incomplete[i].x)}, {"y", coord(c.incomplete[i].y)},
                          {"value", c.incomplete_values[i]}});
  // exact has three states. When it is unset both flags are false, so the template must look at
  // kind_known before it believes exact.
  json imports = json::array();
  for (const auto& m : c.imports)
    imports.push_back({{"x", coord(m.x)}, {"y", coord(c.top + 4)}, {"label_y", coord(c.top + 16)},
                       {"ts", m.ts}, {"result_id", m.result_id}, {"scan_name", m.scan_name},
                       {"new_addresses", m.new_addresses}, {"number", m.number},
                       {"exact", m.exact.value_or(false)}, {"kind_known", m.exact.has_value()}});
  // Up to 40 readings get a dot each; from 41 on only the line is drawn.
  bool few = trend.points.size() <= 40;
  json dots = json::array();
  if (few)
    for (const auto& p : c.counted) dots.push_back({{"x", coord(p.x)}, {"y", coord(p.y)}});
  // Series that may be empty come with a has_ flag, since their points key is present either way.
  // A forecast line needs exactly two points and is null otherwise. Taking the first and last
  // reading relies on the early return for an empty trend.
  json view = {{"has_chart", true},
               {"width", c.width},
               {"height", c.height},
               {"left", coord(c.left)},
               {"right", coord(c.right)},
               {"top", coord(c.top)},
               {"bottom", coord(c.bottom)},
               {"label_x", coord(c.left - 6)},
               {"time_label_y", coord(c.bottom + 18)},
               {"counted_points", svg_points(c.counted)},
               {"licensed_points", svg_points(c.licensed)},
               {"has_licensed", !c.licensed.empty()},
               {"server_active_points", svg_points(c.server_active)},
               {"has_server_active", !c.server_active.empty()},
               {"incomplete", std::move(incomplete)},
               {"has_incomplete", !c.incomplete.empty()},
               {"value_ticks", std::move(value_ticks)},
               {"time_ticks", std::move(time_ticks)},
               {"deletions", std::move(marks)},
               {"has_deletions", !c.deletions.empty()},
               {"dots", std::move(dots)},
               {"records", trend.points.size()},
               {"one_reading", trend.points.size() == 1},
               {"imports", std::move(imports)},
               {"has_imports", !c.imports.empty()},
               {"imports_not_marked", static_cast<long long>(c.imports_not_marked)},
               {"has_imports_not_marked", c.imports_not_marked > 0},
               {"axis_from_zero", c.min_value == 0},
               {"axis_min", c.min_value},
               {"axis_break_y", coord(c.bottom - 4)},
               {"axis_break_x", coord(c.left)},
               {"whole_log", tail.whole_log},
               {"forecast", forecast_view(forecast)},
               {"has_forecast_line", c.forecast.size() == 2},
               {"forecast_line", c.forecast.size() == 2 ? json{{"x1", coord(c.forecast[0].x)}, {"y1", coord(c.forecast[0].y)},
                                                               {"x2", coord(c.forecast[1].x)}, {"y2", coord(c.forecast[1].y)}}
                                                         : json(nullptr)},
               {"first_ts", trend.points.front().ts},
               {"last_ts", trend.points.back().ts},
               {"links", links}};
  // Rendered last, because the fragment reads the finished view, and stored in it only afterwards.
  view["chart_html"] = web::render_fragment("_trend_chart.html", view);
  return view;
}

namespace {

// Each entitlement must hold name, status and detail, null where unknown, as these are lookups in
// const objects.
json entitlement_rows(const json& entitlements) {
  json rows = json::array();
  for (const json& e : entitlements) {
    json status = display(e["status"]);
    std::string s = lower(status["text"].get<std::string>());
    // Stays empty for a status in neither list, so an unfamiliar word gets no verdict: "Enabled"
    // gives "ok", "Expired" gives "bad", "trial" gives nothing. A null status arrives here as the
    // dash and also gets none.
    std::string cls = "";
    if (s == "enabled" || s == "valid" || s == "active" || s == "licensed") cls = "ok";
    else if (s == "disabled" || s == "expired" || s == "invalid") cls = "bad";
    rows.push_back({{"name", display(e["name"])},
                    {"status", status},
                    {"status_class", cls},
                    {"detail", display(e["detail"])},
                    // Expiry dates sent as Unix seconds read as dates.
                    {"detail_is_time", epoch_of(e["detail"]).has_value()},
                    {"detail_epoch", epoch_of(e["detail"]).value_or(0)}});
  }
  return rows;
}

}  // namespace

// Compares the two numbers under three degrees of knowledge. Without a licensed number nothing is
// compared; with an incomplete count only an excess is certain; with both, headroom and percentage
// follow. Licensed 1000 and counted 1024 give over_by 24, headroom 0 and 102.4 percent.
LicenceStanding licence_standing(const json& licensed_ips, long long counted, bool complete) {
  LicenceStanding s;
  s.licensed = licensed_number(licensed_ips);
  s.counted = counted;
  s.complete = complete;
  if (!s.licensed) return s;
  const long long lic = *s.licensed;
  // A lower bound above the licence is still over it; one below tells nothing.
  s.over = counted > lic;
  s.over_by = s.over ? counted - lic : 0;
  // Headroom and percentage from a partial count would look better than the truth, so they are
  // left unset.
  if (!complete) return s;
  s.headroom = s.over ? 0 : lic - counted;
  // Scaling by 1000 and dividing by 10 after rounding keeps one decimal: 2 of 3 gives 666.67, then
  // 667, then 66.7. The factor is a double, which avoids integer division. A licence of 0 has no
  // percentage, though it can still be exceeded.
  if (lic > 0) s.percent = std::round(counted * 1000.0 / lic) / 10.0;
  return s;
}

// Keeps the reported value next to the standing, because a text that is no number must still be
// displayed as it was sent.
LicenceFigures::LicenceFigures(const json& licensed, long long counted, bool complete)
    : standing(licence_standing(licensed, counted, complete)), licensed_ips(licensed) {}

// Licensed against counted, as figures and as the widths of one bar. Every
// page that sets the two side by side gets them from here.
void LicenceFigures::add_to(json& ctx) const {
  const LicenceStanding& s = standing;
  const long long counted = s.counted;
  const bool complete = s.complete;
  ctx["has_licensed_number"] = s.licensed.has_value();
  ctx["licensed_number"] = s.licensed ? json(*s.licensed) : json(nullptr);
  ctx["licensed_ips_reported"] = !licensed_ips.is_null();
  ctx["licensed_display"] = display(licensed_ips);
  ctx["count_incomplete"] = !complete;
  ctx["counted_ips"] = counted;
  // Cleared first because of the two early returns below: whichever way the function ends, the
  // template finds these flags and both figures.
  ctx["show_headroom"] = false;
  ctx["show_percent"] = false;
  ctx["show_bar"] = false;
  ctx["headroom"] = nullptr;
  ctx["usage_percent"] = nullptr;
  if (!s.licensed) {
    ctx["over_licence"] = false;
    return;
  }
  const long long lic = *s.licensed;
  ctx["over_licence"] = s.over;
  ctx["over_by"] = s.over_by;
  // An incomplete count that is not over the licence does not prove that the estate fits within
  // it.
  ctx["within_unknown"] = !complete && !s.over;
  if (!complete) return;
  // Reading headroom without a test is valid only here, after both returns: licence_standing sets
  // it when the number is known and the count complete.
  ctx["headroom"] = *s.headroom;
  ctx["show_headroom"] = !s.over;
  ctx["usage_percent"] = s.percent ? json(*s.percent) : json(nullptr);
  ctx["show_percent"] = s.percent.has_value();
  ctx["show_bar"] = true;
  // The longer of the two fills the whole bar, and the 1 prevents division by zero when both are
  // 0. Licensed 1000 and counted 1250 give fill 80.00, licensed 80.00 and over_width 20.00;
  // counted 400 gives 40.00, 100.00 and 0.00.
  double scale = static_cast<double>(std::max({lic, counted, 1LL}));
  ctx["bar"] = {{"fill", percent_text(std::min(counted, lic) * 100.0 / scale)},
                {"licensed", percent_text(lic * 100.0 / scale)},
                {"over_width", percent_text(s.over ? (counted - lic) * 100.0 / scale : 0.0)}};
}

// The counted figure is recorded even when some repositories failed, so the keys added below are
// needed to tell a partial count from a full one.
json license_view_record(const LicenseCounts& counts) {
  json record = {{keys::action, actions::license_view},
                 {keys::licensed_ips, counts.licensed_ips},
                 {keys::actual_ips_seen, counts.counted}};
  add_count_record_keys(record, counts);
  return record;
}

audit::TrendTail read_license_trend() {
  return audit::license_trend_tail(paths::audit_log_path(), kTrendReadings, kTrendBytes);
}

// The audit keys that say how a count was made, shared by every record that
// carries counted IPs: where the licensed number came from, the server's own
// count, and whether any repository's count failed (and which).
void add_count_record_keys(json& record, const LicenseCounts& counts) {
  // Null marks an unknown source or server count, so that a reader of the log can tell "not
  // reported" from a real 0.
  record[keys::licensed_ips_source] = counts.licensed_source.empty() ? json(nullptr) : json(counts.licensed_source);
  record[keys::server_active_ips] = counts.status.active_ips ? json(*counts.status.active_ips) : json(nullptr);
  add_count_failure_keys(record, counts.failed);
}

void add_count_failure_keys(json& record, const std::vector<sc::CountFailure>& failed) {
  // Both keys are written even without failures, as false and an empty list, so such a record
  // states that its count was complete.
  record[keys::count_incomplete] = !failed.empty();
  json names = json::array();
  for (const auto& f : failed) names.push_back({{"id", f.repo_id}, {"name", f.repo_name}});
  record[keys::count_failed_repos] = std::move(names);
}

// What the page says about the count and the server's own figures.
void add_count_context(json& ctx, const LicenseCounts& counts) {
  json failures = json::array();
  for (const auto& f : counts.failed)
    failures.push_back({{"id", f.repo_id},
                        {"name", f.repo_name},
                        {"error", f.error},
                        {"error_more_html", error_more_html(f.error, f.words)}});
  ctx["count_failures"] = std::move(failures);
  ctx["count_failed_n"] = counts.failed.size();
  ctx["licensed_from_status"] = counts.licensed_source == "status";
  const auto& st = counts.status;
  ctx["status_read"] = st.read;
  ctx["status_error"] = st.read ? json(nullptr) : json(st.error);
  // A null status and an empty one both end up as null, leaving the template a single case to
  // test.
  const std::string state = st.license_status.is_null() ? std::string() : json_as_text(st.license_status);
  ctx["license_status"] = state.empty() ? json(nullptr) : json(state);
  ctx["has_server_active"] = st.active_ips.has_value();
  ctx["server_active_ips"] = st.active_ips ? json(*st.active_ips) : json(nullptr);
  if (st.active_ips) {
    // The sign tells which side is larger, and the difference is given without it: counted 1050
    // against 1000 active sets active_below_sum and a difference of 50. With equal numbers both
    // flags are false. These three keys exist only when the server gave a count, so
    // has_server_active must be tested first.
    long long diff = counts.counted - *st.active_ips;
    ctx["active_below_sum"] = diff > 0;
    ctx["active_above_sum"] = diff < 0;
    ctx["active_difference"] = diff < 0 ? -diff : diff;
  }
}

namespace {

PageReply license_view(Page& page) {
  json& ctx = page.ctx;
  ctx = {{"repo_count_sc", 0}, {"repo_n", 0}, {"raw", nullptr}, {"error", nullptr}};
  LicenseCounts counts = read_license_counts(page.client(), page.req.concurrency);
  const long long sum = counts.counted;
  json lic = to_json(counts.facts);
  // Handed over before the page is put together, so later steps such as drawing the trend come
  // after the record.
  page.audit(license_view_record(counts));

  // A reference into lic, which therefore has to stay alive and unchanged while raw is used.
  const json& raw = lic["raw"];
  ctx["repo_count_sc"] = sum;
  ctx["repo_n"] = counts.repo_n;
  ctx["one_repo"] = counts.repo_n == 1;
  // Any empty reply, null included, is shown as an empty object.
  ctx["raw"] = is_empty_value(raw) ? std::string("{}") : sorted_pretty(raw);
  ctx["facts"] = fact_rows(lic);
  ctx["entitlement_rows"] = entitlement_rows(lic["entitlements"]);
  ctx["has_entitlements"] = !lic["entitlements"].empty();
  LicenceFigures(counts.licensed_ips, sum, counts.complete()).add_to(ctx);
  add_count_context(ctx, counts);
  // Uses the same number test as the figures above, so chart and bar cannot disagree on whether a
  // licensed number is known.
  ctx["trend"] = license_trend_view(licensed_number(counts.licensed_ips), true);
  return page.render();
}

}  // namespace

const PageRegistration kPages{
    [](Router& r) {
      r.add("GET", "/license",
            framed({.template_name = "license.html",
                    .needs_settings = true,
                    .streams = true,
                    .audit_action = actions::license_view,
                    .error_lead = "The licence facts could not be read."},
                   license_view));
    },
    {{"license.html", "Licence", "license"}},
    {{30, "license", "Licence", "/license"}}};

}  // namespace tallywick::pages
