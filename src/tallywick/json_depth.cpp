/*
 * Parses JSON while a callback watches the nesting; going past the limit throws a private type
 * caught here, so too deep and malformed texts both come back as a discarded value.
 */
#include "tallywick/json_depth.h"

namespace tallywick {
namespace {

struct TooDeep {};

template <class J>
J parse_bounded(std::string_view text, int max_depth) {
  using event_t = typename J::parse_event_t;
  // The callback sees how many containers enclose the one that starts.
  auto guard = [max_depth](int depth, event_t event, J&) {
    // With max_depth 2, "[[1]]" passes at depths 0 and 1, while "[[[" throws at its third bracket.
    if ((event == event_t::object_start || event == event_t::array_start) && depth >= max_depth) throw TooDeep{};
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    return J(J::value_t::discarded);
  }
}

}  // namespace

nlohmann::json parse_json_bounded(std::string_view text, int max_depth) {
  return parse_bounded<nlohmann::json>(text, max_depth);
}

nlohmann::ordered_json parse_ordered_json_bounded(std::string_view text, int max_depth) {
  return parse_bounded<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace tallywick
