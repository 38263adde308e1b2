#pragma once
// A day count entered on a page (?days=N). Anything that is not a whole number
// within the page's range gives the page's default, and the page says so.
#include <string>

#include <nlohmann/json.hpp>

#include "tallywick/web/page.h"

namespace tallywick::pages {

struct DayCount {
  long long days = 0;
  bool refused = false;  // something was entered, but not a usable count
  std::string entered;   // what was entered, for the page to quote
};

DayCount day_count(const web::PageRequest& req, long long fallback, long long min, long long max);

// days, days_refused, days_entered, days_default, days_min, days_max for a template.
void add_day_count(nlohmann::json& ctx, const DayCount& d, long long fallback, long long min, long long max);

}  // namespace tallywick::pages
