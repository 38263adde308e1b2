#include "tallywick/web/table_data.h"

namespace tallywick::web {

namespace {

// These characters occur only inside strings, where a \u escape means the same.
void append_escaped(std::string& out, const std::string& text) {
  if (text.find_first_of("<>&") == std::string::npos) {
    out += text;  // most rows: nothing to escape
    return;
  }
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

nlohmann::json row_object(const TableFields& fields, const nlohmann::json& row) {
  nlohmann::json out = nlohmann::json::object();
  for (std::size_t i = 0; i < fields.names.size() && i < row.size(); ++i) out[fields.names[i]] = row[i];
  return out;
}

TableData::TableData(const TableFields& fields, const nlohmann::json& shared) {
  // As the whole object dumps: its keys in this (sorted) order, no blanks.
  out_ = "{\"fields\":";
  append_escaped(out_, dumped(nlohmann::json(fields.names)));
  out_ += ",\"rows\":[";
  tail_ = "],\"search\":";
  append_escaped(tail_, dumped(nlohmann::json(fields.searched)));
  tail_ += ",\"shared\":";
  append_escaped(tail_, dumped(shared));
  tail_ += "}";
}

void TableData::add(const nlohmann::json& row) {
  if (rows_++ > 0) out_ += ',';
  append_escaped(out_, dumped(row));
}

std::string TableData::finish() {
  out_ += tail_;
  return std::move(out_);
}

std::string table_data(const TableFields& fields, const nlohmann::json& rows, const nlohmann::json& shared) {
  TableData data(fields, shared);
  for (const auto& row : rows) data.add(row);
  return data.finish();
}

}  // namespace tallywick::web
