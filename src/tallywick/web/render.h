#pragma once
// Renders page templates inside base.html with HTML escaping.
#include <string>

#include <nlohmann/json.hpp>

namespace tallywick::web {

using nlohmann::json;

// Renders `template_name` with the shared build values plus `context` (page
// values win), inside base.html. Throws when a template is missing or invalid.
std::string render_page(const std::string& template_name, const nlohmann::json& context);

// The layout of `template_name`'s page up to where the page's own content
// begins: what a streamed page sends first. render_page's text starts with it.
std::string render_layout_head(const std::string& template_name);

// A piece of a page (a template whose name starts with "_"), with the same
// helpers but without the layout; pages embed it raw.
std::string render_fragment(const std::string& template_name, const nlohmann::json& context);

// `text` escaped for HTML, as templates escape values.
std::string escape_html(const std::string& text);

// A whole number with thousands separators, as pages show numbers.
std::string format_count(long long n);

// How pages show a time: "2026-01-31 09:30 UTC"; "—" for 0.
std::string format_date(long long epoch);
// How long ago `epoch` was at `now`: "3 days ago", "just now"; "never" for 0.
std::string format_age(long long epoch, long long now);

// Names of every template carried by the program.
std::vector<std::string> template_names();

}  // namespace tallywick::web
