#include "tallywick/web/routing.h"

#include "tallywick/web/static_files.h"

namespace tallywick::web {
namespace {

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;  // paths begin with '/'
  while (true) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Matches a path against a route pattern; fills the request's path values.
bool match_pattern(const std::string& pattern, const std::string& path, PageRequest& out) {
  if (pattern == "/" || path == "/") return pattern == path;
  auto want = split_path(pattern);
  auto have = split_path(path);
  if (want.size() != have.size()) return false;
  PageRequest values;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string& w = want[i];
    const std::string& h = have[i];
    if (w.size() > 2 && w.front() == '<' && w.back() == '>') {
      std::string spec = w.substr(1, w.size() - 2);
      if (spec.rfind("int:", 0) == 0) {
        if (!all_digits(h)) return false;
        std::size_t first = h.find_first_not_of('0');
        std::string digits = first == std::string::npos ? "0" : h.substr(first);
        if (digits.size() > 18) return false;  // beyond any id the server hands out
        values.path_int[spec.substr(4)] = std::stoll(digits);
      } else {
        if (h.empty()) return false;
        values.path_text[spec] = h;
      }
    } else if (w != h) {
      return false;
    }
  }
  out.path_int = std::move(values.path_int);
  out.path_text = std::move(values.path_text);
  return true;
}

}  // namespace

RouteMatch find_route(const Router& router, const std::string& path, const std::string& method, PageRequest& preq) {
  RouteMatch m;
  if (is_static_path(path)) {
    m.methods = {"GET"};
    return m;
  }
  for (const auto& route : router.routes()) {
    PageRequest values;
    if (!match_pattern(route.pattern, path, values)) continue;
    m.methods.push_back(route.method);
    bool wanted = route.method == method || (route.method == "GET" && method == "HEAD");
    if (wanted && !m.route) {
      m.route = &route;
      preq.path_int = std::move(values.path_int);
      preq.path_text = std::move(values.path_text);
    }
  }
  return m;
}

std::string allow_header(const std::vector<std::string>& methods) {
  bool get = false, post = false;
  for (const auto& m : methods) {
    get = get || m == "GET";
    post = post || m == "POST";
  }
  std::string allow;
  if (get) allow += "GET, HEAD, ";
  if (post) allow += "POST, ";
  return allow + "OPTIONS";
}

}  // namespace tallywick::web
