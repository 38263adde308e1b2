/*
 * Reads a page's days parameter and puts the outcome into its template context. An unusable entry
 * leaves the fallback in days, so callers can use that field without looking at refused.
 */
#include "tallywick/pages/day_count.h"

#include "tallywick/text.h"

namespace tallywick::pages {

DayCount day_count(const web::PageRequest& req, long long fallback, long long min, long long max) {
  DayCount d{fallback, false, ""};
  std::optional<std::string> raw = req.query_value("days");
  if (!raw || text::trim(*raw).empty()) return d;
  std::optional<long long> n = text::whole_number(*raw);
  // Both ends count: with a range of 1 to 365, 365 is taken and 366 is refused.
  if (n && *n >= min && *n <= max) {
    d.days = *n;
    return d;
  }
  d.refused = true;
  d.entered = text::utf8_shortened(text::utf8_clean(*raw), 40);
  return d;
}

void add_day_count(nlohmann::json& ctx, const DayCount& d, long long fallback, long long min, long long max) {
  ctx["days"] = d.days;
  ctx["days_refused"] = d.refused;
  ctx["days_entered"] = d.entered;
  ctx["days_default"] = fallback;
  ctx["days_min"] = min;
  ctx["days_max"] = max;
}

}  // namespace tallywick::pages
