#include "tallywick/web/static_files.h"

#include "resources/resources.h"

namespace tallywick::web {
namespace {

std::string content_type_for(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace

bool is_static_path(const std::string& path) { return path.rfind("/static/", 0) == 0; }

void serve_static(const std::string& name, httplib::Response& res) {
  const auto& files = resources::static_files();
  auto it = files.find(name);
  if (it == files.end()) {
    res.status = 404;
    return;
  }
  res.status = 200;
  res.set_content(it->second, content_type_for(name));
}

}  // namespace tallywick::web
