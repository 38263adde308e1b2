#include "tallywick/web/table_data.h"

namespace tallywick::web {

std::string table_data(const std::vector<std::string>& fields, const nlohmann::json& rows, long long now) {
  nlohmann::json data = {{"fields", fields}, {"now", now}, {"rows", rows}};
  // These characters occur only inside strings, where a \u escape means the same.
  const std::string text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tallywick::web
