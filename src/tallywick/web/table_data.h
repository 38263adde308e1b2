#pragma once
// A long table's whole list, carried in its page for tables.js: the page's
// HTML shows the first rows, and the script sorts, filters and pages every row.
// Both lay a row out with the same partial (`{{> _name_row}}` here,
// `{{#row_template}}_name_row.html{{/row_template}}` for the script), from the
// same fields: display text written here, never by the script, and sort keys.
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

// The names of a table's fields, in the order of each row's values, and those
// whose text the filter field searches (display text of numbers and times is
// left out: a filter for "2" should not match every row scanned in 2026).
struct TableFields {
  std::vector<std::string> names;
  std::vector<std::string> searched;
};

// One row's values (an array in the fields' order) as an object, each value
// under its field's name: a first row as the page's own HTML gets it.
nlohmann::json row_object(const TableFields& fields, const nlohmann::json& row);

// `{"fields":[...],"rows":[[...],...],"search":[...],"shared":{...}}` with
// every '<', '>' and '&' written as \u escapes, so the text is safe inside
// <script type="application/json">: no row can end the element. `shared`
// holds values every row's partial may use besides its own.
std::string table_data(const TableFields& fields, const nlohmann::json& rows,
                       const nlohmann::json& shared = nlohmann::json::object());

// The same text made a row at a time, so a long list is never held as JSON
// values all at once.
class TableData {
 public:
  explicit TableData(const TableFields& fields, const nlohmann::json& shared = nlohmann::json::object());

  // One row: an array of the fields' values, in the fields' order.
  void add(const nlohmann::json& row);
  std::size_t rows() const { return rows_; }
  // The whole text; the writer is spent.
  std::string finish();

 private:
  std::string out_;
  std::string tail_;
  std::size_t rows_ = 0;
};

}  // namespace tallywick::web
