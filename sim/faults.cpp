/*
 * Turns a fault configuration into replies: path patterns are tried first for an error status,
 * then for an HTML page, then for an empty body, and the first hit fills the reply. The page
 * arithmetic and the trickling work separately, on a query window and on a finished reply.
 */
#include "faults.h"

#include <httplib.h>

#include <chrono>
#include <memory>
#include <thread>

namespace sim {

bool path_matches(const std::string& pattern, const std::string& path) {
  // A lone "*" leaves an empty prefix and matches every path; a path shorter than the prefix does
  // not match.
  if (!pattern.empty() && pattern.back() == '*') return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

bool any_matches(const std::vector<std::string>& patterns, const std::string& path) {
  for (const auto& p : patterns)
    if (path_matches(p, path)) return true;
  return false;
}

std::string failure_text(const std::string& path, int status) {
  std::string t = "Simulated failure " + std::to_string(status) + " for " + path + ".";
  while (t.size() < 1000)
    t += " The upstream service did not complete the request; this text is deliberately long so that previews get cut.";
  return t;
}

bool apply_path_faults(const FaultConfig& f, const std::string& path, httplib::Response& res) {
  for (const auto& [pattern, status] : f.fail_paths) {
    if (!path_matches(pattern, path)) continue;
    res.status = status;
    res.set_content(failure_text(path, status), "text/plain; charset=utf-8");
    return true;
  }
  if (any_matches(f.non_json_paths, path)) {
    res.status = 200;
    res.set_content(
        "<!DOCTYPE html>\n<html><head><title>Maintenance</title></head>\n"
        "<body><h1>Service temporarily unavailable</h1><p>The server is down for maintenance.</p></body></html>\n",
        "text/html; charset=utf-8");
    return true;
  }
  if (any_matches(f.empty_body_paths, path)) {
    res.status = 200;
    res.set_content("", "application/json");
    return true;
  }
  return false;
}

int64_t page_number(int64_t start, int64_t end) {
  // The window supplies its own page size: 1000 to 2000 gives 1000 / 1000 + 1 = page 2, while 0 to
  // 1 gives 0. An empty or reversed window also gives 0, which keeps the division away from zero.
  const int64_t size = end - start;
  if (size <= 0 || (start == 0 && size == 1)) return 0;
  return start / size + 1;
}

void make_trickle(httplib::Response& res, int interval_ms) {
  // Shared ownership keeps the bytes alive after this function returns, since the provider is
  // called later, while the reply is being sent.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  if (type.empty()) type = "application/json";
  res.headers.erase("Content-Type");
  res.set_content_provider(body->size(), type, [body, interval_ms](size_t offset, size_t length, httplib::DataSink& sink) {
    if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    const size_t n = offset == 0 ? std::min<size_t>(8, length) : 1;
    return sink.write(body->data() + offset, n);
  });
}

}  // namespace sim
