// The readers of what a page's request entered: kept out of page.cpp, which
// the form fuzzer builds on its own.
#include <optional>
#include <string>

#include "tallywick/text.h"
#include "tallywick/web/page.h"

namespace tallywick::web {

// With fallback 30, min 1 and max 365, "7" gives 7, while "0", "400" and "abc" give 30 with
// `refused` set. The fallback itself is not checked against the range.
EnteredNumber PageRequest::whole_number(const std::string& name, long long fallback, long long min,
                                        long long max) const {
  EnteredNumber out{fallback, false, ""};
  std::optional<std::string> raw = query_value(name);
  // Tested before parsing, because a blank field is no number and would otherwise be refused.
  if (!raw || text::trim(*raw).empty()) return out;
  std::optional<long long> n = text::whole_number(*raw);
  if (n && *n >= min && *n <= max) {
    out.value = *n;
    return out;
  }
  out.refused = true;
  out.entered = text::utf8_shortened(text::utf8_clean(*raw), 40);
  return out;
}

DayCount PageRequest::day_count(long long fallback, long long min, long long max) const {
  EnteredNumber n = whole_number("days", fallback, min, max);
  // The braces fill DayCount by position, so this order must match its member declarations.
  return {n.value, n.refused, std::move(n.entered), fallback, min, max};
}

void DayCount::add_to(json& ctx) const {
  ctx["days"] = days;
  ctx["days_refused"] = refused;
  ctx["days_entered"] = entered;
  ctx["days_default"] = fallback;
  ctx["days_min"] = min;
  ctx["days_max"] = max;
}

}  // namespace tallywick::web
