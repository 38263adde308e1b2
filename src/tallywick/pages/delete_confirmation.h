#pragma once
// The field a deletion form carries: the deletion acts only when "DELETE" is
// typed into it (web::confirmed), and the browser asks for exactly that first.
// Drawn by `_delete_confirmation.html` inside {{#delete_confirmation}}.
#include <string>

#include <nlohmann/json.hpp>

namespace tallywick::pages {

struct DeleteConfirmation {
  std::string field_id;  // unique on the page

  nlohmann::json to_json() const { return {{"field_id", field_id}}; }
};

}  // namespace tallywick::pages
