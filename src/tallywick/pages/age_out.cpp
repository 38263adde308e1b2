// The age-out what-if: how many counted addresses of each repository were last
// seen so long ago that the nightly clean-up would remove them under a data
// lifetime of N days, set against the licence.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tallywick/analysis/stale.h"
#include "tallywick/json_text.h"
#include "tallywick/pages/examined.h"
#include "tallywick/pages/license_figures.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/pages/trend_chart.h"
#include "tallywick/sc/collect_rows.h"
#include "tallywick/sc/license_counts.h"
#include "tallywick/web/csv.h"
#include "tallywick/web/heavy_views.h"

namespace tallywick::pages {

using sc::RowsRead;
using sc::LicenseCounts;
using web::CsvWriter;

namespace {

constexpr long long kLifetimes[] = {30, 60, 90, 180, 365};
constexpr long long kDefaultDays = analysis::kDefaultStaleDays;
constexpr long long kMinDays = 1;
constexpr long long kMaxDays = 3650;
// The CSV's name for the sum over every repository.
constexpr const char* kAllRepositories = "(all repositories)";

// Merges the entered days into the fixed lifetimes: 45 gives 30, 45, 60, 90, 180, 365, while 90
// leaves the five as they are. The result must ascend, because age_out stops at the first lifetime
// a row does not reach and the view scans with the front one as its threshold.
std::vector<long long> lifetimes(long long entered) {
  std::vector<long long> out(std::begin(kLifetimes), std::end(kLifetimes));
  out.push_back(entered);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The counts are cumulative: an address is counted under each lifetime it has reached, so a longer
// lifetime never shows more than a shorter one. Repositories keep the order of the rows read, and
// k means the same lifetime in all three members.
struct AgeOut {
  std::vector<long long> days;                  // the lifetimes, ascending
  std::vector<std::vector<long long>> by_repo;  // [repository][lifetime]: addresses that would leave
  std::vector<long long> total;                 // [lifetime]
};

// Counted by the stale analysis itself, so that each figure equals the stale
// page's total at the same days. `stale`: the rows stale at the shortest lifetime.
AgeOut age_out(const RowsRead& c, const std::vector<analysis::StaleIp>& stale, const std::vector<long long>& days) {
  AgeOut a{days, std::vector<std::vector<long long>>(c.repos.size(), std::vector<long long>(days.size(), 0)),
           std::vector<long long>(days.size(), 0)};
  std::map<long long, std::size_t> index;
  for (std::size_t i = 0; i < c.repos.size(); ++i) index.emplace(c.repos[i].id, i);
  for (const analysis::StaleIp& s : stale) {
    auto it = index.find(s.repository_id);
    // Because days ascend, the first lifetime not reached ends the loop: with 30, 60, 90, 180, 365
    // a row 100 days stale adds to the first three only.
    for (std::size_t k = 0; k < days.size() && s.days_stale >= days[k]; ++k) {
      // A row whose repository is not in the list still counts in the total, so a total may exceed
      // the sum of the repositories.
      if (it != index.end()) ++a.by_repo[it->second][k];
      ++a.total[k];
    }
  }
  return a;
}

std::string coord(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Bars of the counted IPs that would remain under each lifetime, the licence
// drawn across: which lifetime gets the server under it.
json chart(const AgeOut& a, long long counted, std::optional<long long> licensed) {
  const int width = 720, height = 240;
  // The plot area runs from x 64 to 704 and y 12 to 212, leaving margins for the axis figures and
  // the labels. y grows downwards, so bottom is the larger number.
  const double left = 64, right = width - 16, top = 12, bottom = height - 28;
  std::vector<std::pair<std::string, long long>> bars = {{"now", counted}};
  for (std::size_t k = 0; k < a.days.size(); ++k)
    bars.push_back({std::to_string(a.days[k]) + " d", counted - a.total[k]});
  // What remains is never more than counted, so only the licence can raise the upper end.
  long long lo = counted, hi = counted;
  for (const auto& [label, v] : bars) lo = std::min(lo, v);
  if (licensed) {
    lo = std::min(lo, *licensed);
    hi = std::max(hi, *licensed);
  }
  // The rows and the counted figure are read separately, so a remainder may fall below zero; the
  // scale is still asked for from zero at the lowest.
  ValueAxis axis = value_axis(std::max(0LL, lo), hi);
  auto y_of = [&](long long v) {
    // Linear, with axis.min on the bottom edge and axis.max on the top one: on an axis from 0 to
    // 1000, 250 lies at 212 - 200 * 0.25 = 162. The axis must span more than nothing, or this
    // divides by zero.
    return bottom - (bottom - top) * static_cast<double>(v - axis.min) / static_cast<double>(axis.max - axis.min);
  };
  const double slot = (right - left) / static_cast<double>(bars.size());
  json out_bars = json::array(), ticks = json::array();
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // A value under the axis would land below the plot and give a negative height; held at the
    // bottom it gets height 0.
    const double y = std::min(bottom, y_of(bars[i].second));
    // Exactly at the licence counts as under it; without a licence no bar does.
    const bool under = licensed && bars[i].second <= *licensed;
    // A bar fills the middle 70% of its slot, with 15% free on either side and its label centred.
    // Six bars make slots of 640 / 6 = 106.7 and bars 74.7 wide.
    out_bars.push_back({{"x", coord(left + slot * (static_cast<double>(i) + 0.15))},
                        {"y", coord(y)},
                        {"w", coord(slot * 0.7)},
                        {"h", coord(bottom - y)},
                        {"label_x", coord(left + slot * (static_cast<double>(i) + 0.5))},
                        {"value_y", coord(y - 4)},
                        {"label", bars[i].first},
                        {"value", bars[i].second},
                        {"under", under}});
  }
  for (int i = 0; i <= 4; ++i) {
    // Multiplying before dividing makes the last tick land on the top of the axis: a span of 10
    // gives 0, 2, 5, 7, 10, where dividing first would end at 8.
    long long v = axis.min + (axis.max - axis.min) * i / 4;
    ticks.push_back({{"y", coord(y_of(v))}, {"label_y", coord(y_of(v) + 4)}, {"value", v}});
  }
  json c = {{"width", width},
            {"height", height},
            {"left", coord(left)},
            {"right", coord(right)},
            {"top", coord(top)},
            {"bottom", coord(bottom)},
            {"label_x", coord(left - 6)},
            {"label_y", coord(bottom + 18)},
            {"bars", std::move(out_bars)},
            {"value_ticks", std::move(ticks)},
            {"axis_from_zero", axis.min == 0},
            {"axis_min", axis.min},
            {"axis_break_x", coord(left)},
            {"axis_break_y", coord(bottom - 4)},
            {"has_licensed", licensed.has_value()}};
  if (licensed) {
    c["licensed"] = *licensed;
    c["licensed_y"] = coord(y_of(*licensed));
  }
  return c;
}

// One row per repository and lifetime, then the sums: two repositories and five lifetimes give ten
// rows and five more.
std::string age_out_csv(const RowsRead& c, const AgeOut& a) {
  CsvWriter csv({"repository", "days", "addresses"});
  for (std::size_t i = 0; i < c.repos.size(); ++i)
    for (std::size_t k = 0; k < a.days.size(); ++k)
      csv.row({c.repos[i].name, std::to_string(a.days[k]), std::to_string(a.by_repo[i][k])});
  for (std::size_t k = 0; k < a.days.size(); ++k)
    csv.row({kAllRepositories, std::to_string(a.days[k]), std::to_string(a.total[k])});
  return csv.take();
}

PageReply age_out_view(Page& page) {
  const PageRequest& req = page.req;
  TenableScClient& client = page.client();
  const web::DayCount entered = req.day_count(kDefaultDays, kMinDays, kMaxDays);
  json& ctx = page.ctx;
  // loaded turns true only at the end, once the figures are in place.
  ctx = {{"error", nullptr}, {"loaded", false}};
  entered.add_to(ctx);
  ctx["examine_all"] = examine_all(req);
  LicenseCounts counts = sc::read_license_counts(client, req.concurrency);
  // An entered value below 30 becomes the shortest lifetime: 7 makes the scan keep rows from 7
  // days on. A higher threshold would drop rows that the first column has to count.
  const std::vector<long long> days = lifetimes(entered.days);
  // The rows are aged as they arrive; only the stale ones are kept.
  analysis::StaleScan scan(days.front());
  // Further scans are built with this same reference, so that a row's age does not depend on which
  // scan takes it.
  const double reference = scan.reference();
  RowsRead c = scan_rows(client, collect_options(req), scan,
                         [&](std::size_t) { return analysis::StaleScan(days.front(), reference); });
  AgeOut a = age_out(c, scan.take_stale(), days);

  json leaving = json::object();
  for (std::size_t k = 0; k < days.size(); ++k) leaving[std::to_string(days[k])] = a.total[k];
  json record = {{keys::days, entered.days},
                 {keys::age_out, leaving},
                 {keys::total_rows_seen, c.rows()},
                 {keys::actual_ips_seen, counts.counted},
                 {keys::licensed_ips, counts.licensed_ips}};
  add_count_record_keys(record, counts);
  // Recorded before the CSV and the page part ways, so both leave the same record.
  page.audit(std::move(record));
  if (page.wants_csv()) return page.csv(age_out_csv(c, a));

  const Examined examined = Examined::of(req, c);
  examined.add_to(ctx);
  const bool read_whole = examined.whole();
  json columns = json::array();
  for (long long d : days) columns.push_back({{"days", d}, {"entered", d == entered.days}});
  json repos = json::array();
  for (std::size_t i = 0; i < c.repos.size(); ++i) {
    // Readings run parallel to the repositories. One that was cut, unread or failed marks its row
    // as partial.
    const auto& reading = c.readings[i];
    json cells = json::array();
    for (std::size_t k = 0; k < days.size(); ++k) cells.push_back({{"value", a.by_repo[i][k]}});
    repos.push_back({{"id", c.repos[i].id},
                     {"name", c.repos[i].name},
                     {"rows", reading.rows},
                     {"partial", reading.cut || reading.unread || reading.error.has_value()},
                     {"cells", std::move(cells)}});
  }
  json totals = json::array();
  for (std::size_t k = 0; k < days.size(); ++k)
    totals.push_back({{"days", days[k]},
                      {"value", a.total[k]},
                      {"remaining", counts.counted - a.total[k]},
                      {"entered", days[k] == entered.days}});
  ctx["columns"] = std::move(columns);
  ctx["repos"] = std::move(repos);
  ctx["totals"] = std::move(totals);
  ctx["counted"] = counts.counted;
  const LicenceFigures figures(counts.licensed_ips, counts.counted, counts.complete());
  figures.add_to(ctx);
  add_count_context(ctx, counts);
  // A cut or failed reading leaves addresses unexamined: what would leave is
  // then a lower bound, and what would remain can only be an upper bound.
  ctx["bounds"] = !read_whole || !counts.complete();
  const std::optional<long long> licensed = figures.standing.licensed;
  // Every bar is measured from the counted figure, so there is no chart while that figure is
  // incomplete.
  if (counts.complete()) ctx["chart"] = chart(a, counts.counted, licensed);
  ctx["has_chart"] = counts.complete();
  // The shortest lifetime among those shown that brings the server within its licence.
  if (licensed && counts.complete() && read_whole && counts.counted > *licensed)
    for (std::size_t k = days.size(); k-- > 0;)
      if (counts.counted - a.total[k] <= *licensed) {
        // The walk starts at the longest lifetime and stops at the first that fits, so this is the
        // longest one that is enough. With 1000 counted, 900 licensed and 300, 200, 120, 50, 10
        // leaving at 30, 60, 90, 180, 365 days, 365 leaves 990, 180 leaves 950 and 90 leaves 880:
        // the answer is 90. The key stays unset when no lifetime shown is enough.
        ctx["longest_lifetime_under"] = days[k];
        break;
      }
  ctx["loaded"] = true;
  ctx["csv_href"] = web::csv_href(req);
  return page.render();
}

}  // namespace

const PageRegistration kPages{[](Router& r) {
                                // The template, CSV name and audit action are given here, so the
                                // view itself names none of them.
                                r.add("GET", "/age-out",
                                      framed({.template_name = "age_out.html",
                                              .needs_settings = true,
                                              .heavy = true,  // it reads the whole estate
                                              .csv_name = "age-out",
                                              .audit_action = actions::age_out_view,
                                              .error_lead = "The repositories could not be read."},
                                             age_out_view));
                              },
                              // Reached from the licence page and the breakdown: the top bar is full.
                              {{"age_out.html", "Age-out what-if", "license"}},
                              {}};

}  // namespace tallywick::pages
