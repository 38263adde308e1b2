#pragma once
// Parsing JSON that comes from outside with a bound on nesting. The parser
// itself is iterative, but copying, comparing and writing a value recurse once
// per level: a value nested tens of thousands deep overflows a thread's stack.
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallywick {

// Far above anything the program writes or a server sends.
inline constexpr int kMaxJsonDepth = 512;

// One JSON value, or a discarded value (is_discarded()) when the text is not
// JSON or nests arrays and objects more than `max_depth` deep. Never throws
// for bad input.
nlohmann::json parse_json_bounded(std::string_view text, int max_depth = kMaxJsonDepth);
nlohmann::ordered_json parse_ordered_json_bounded(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace tallywick
