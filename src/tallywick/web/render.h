#pragma once
// Renders page templates inside base.html with HTML escaping.
#include <string>

#include <nlohmann/json.hpp>

namespace tallywick::ui {

// Renders `template_name` with the shared build values plus `context` (page
// values win), inside base.html. Throws when a template is missing or invalid.
std::string render_page(const std::string& template_name, const nlohmann::json& context);

// Names of every template carried by the program.
std::vector<std::string> template_names();

}  // namespace tallywick::ui
