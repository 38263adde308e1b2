#pragma once
// What the analysis pages say about how much of the server they examined, and
// the "every address" mode (?all=1) that their forms and links keep.
#include <string>

#include <nlohmann/json.hpp>

#include "tallywick/sc/collect_rows.h"
#include "tallywick/web/page.h"

namespace tallywick::pages {

using web::PageRequest;

using nlohmann::json;

using sc::CollectOptions;
using sc::CollectedRows;

// True only for all=1; any other value is the default mode.
bool examine_all(const PageRequest& req);

CollectOptions collect_options(const PageRequest& req);

// The page's own address with `all` set to 1 or left out (and no `format`).
std::string page_link(const PageRequest& req, bool all);

// Adds "examined" (the facts) and "examined_html" (the notice, rendered) and
// "examine_all" to a page context.
void add_examined(json& ctx, const PageRequest& req, const CollectedRows& c);

}  // namespace tallywick::pages
