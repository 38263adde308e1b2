#pragma once
// A long table's whole list, carried in its page for tables.js: the page's
// HTML shows the first rows, and the script sorts, filters and pages every row.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallywick::web {

// Rows a long table shows in the HTML itself (what a reader without script sees).
constexpr std::size_t kFirstRows = 200;

// Rows a page carries for the script at most: a million would make a page of
// hundreds of megabytes. The CSV holds every row.
constexpr std::size_t kScriptRows = 100'000;

// `{"fields":[...],"now":...,"rows":[[...],...]}` with every '<', '>' and '&'
// written as \u escapes, so the text is safe inside
// <script type="application/json">: no row can end the element.
std::string table_data(const std::vector<std::string>& fields, const nlohmann::json& rows, long long now);

// The same text made a row at a time, so a long list is never held as JSON
// values all at once.
class TableData {
 public:
  TableData(const std::vector<std::string>& fields, long long now);

  // One row: an array of the fields' values, in the fields' order.
  void add(const nlohmann::json& row);
  std::size_t rows() const { return rows_; }
  // The whole text; the writer is spent.
  std::string finish();

 private:
  std::string out_;
  std::size_t rows_ = 0;
};

}  // namespace tallywick::web
