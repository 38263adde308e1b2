#pragma once
// The stylesheet, scripts and images carried in the binary, under /static/.
#include <string>

#include <httplib.h>

namespace tallywick::web {

bool is_static_path(const std::string& path);

// Answers with the file `name` (the path after /static/), or 404.
void serve_static(const std::string& name, httplib::Response& res);

}  // namespace tallywick::web
