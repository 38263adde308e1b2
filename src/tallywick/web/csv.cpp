#include "tallywick/web/csv.h"

#include "tallywick/json_text.h"

namespace tallywick::ui {

namespace {

bool plain_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits;
}

bool formula_like(std::string_view s) {
  if (s.empty()) return false;
  switch (s.front()) {
    case '=':
    case '@':
    case '\t':
    case '\r':
      return true;
    case '+':
    case '-':
      return !plain_number(s);
    default:
      return false;
  }
}

}  // namespace

std::string csv_field(std::string_view text) {
  std::string s;
  if (formula_like(text)) s.push_back('\'');
  s.append(text);
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  q.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '"') q.push_back('"');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

CsvWriter::CsvWriter(const std::vector<std::string>& header) { row(header); }

template <typename It>
void CsvWriter::write(It first, It last) {
  bool first_field = true;
  for (It it = first; it != last; ++it) {
    if (!first_field) out_.push_back(',');
    first_field = false;
    out_ += csv_field(*it);
  }
  out_ += "\r\n";
}

void CsvWriter::row(std::initializer_list<std::string_view> fields) { write(fields.begin(), fields.end()); }
void CsvWriter::row(const std::vector<std::string>& fields) { write(fields.begin(), fields.end()); }

PageReply csv_download(std::string body, std::string_view page) {
  return PageReply::download(std::move(body), "text/csv; charset=utf-8",
                             "tallywick-" + std::string(page) + "-" + utc_now_format("%Y%m%d-%H%M%S") + ".csv");
}

bool wants_csv(const PageRequest& req) {
  auto f = req.query_value("format");
  return f && *f == "csv";
}

}  // namespace tallywick::ui
