#include "tallywick/web/table_data.h"

namespace tallywick::web {

namespace {

// These characters occur only inside strings, where a \u escape means the same.
void append_escaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
}

std::string dumped(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

TableData::TableData(const std::vector<std::string>& fields, long long now) {
  // As the whole object dumps: its keys in this (sorted) order, no blanks.
  out_ = "{\"fields\":";
  append_escaped(out_, dumped(nlohmann::json(fields)));
  out_ += ",\"now\":" + std::to_string(now) + ",\"rows\":[";
}

void TableData::add(const nlohmann::json& row) {
  if (rows_++ > 0) out_ += ',';
  append_escaped(out_, dumped(row));
}

std::string TableData::finish() {
  out_ += "]}";
  return std::move(out_);
}

std::string table_data(const std::vector<std::string>& fields, const nlohmann::json& rows, long long now) {
  TableData data(fields, now);
  for (const auto& row : rows) data.add(row);
  return data.finish();
}

}  // namespace tallywick::web
