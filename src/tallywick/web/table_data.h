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

// `{"fields":[...],"now":...,"rows":[[...],...]}` with every '<', '>' and '&'
// written as \u escapes, so the text is safe inside
// <script type="application/json">: no row can end the element.
std::string table_data(const std::vector<std::string>& fields, const nlohmann::json& rows, long long now);

}  // namespace tallywick::web
