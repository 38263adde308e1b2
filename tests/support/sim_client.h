#pragma once
// Reading and clearing tallywick-sim's own test endpoints (no key needed).
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace twtest {

inline nlohmann::json sim_get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get(path);
  if (!r || r->status != 200) return nullptr;
  return nlohmann::json::parse(r->body);
}
inline void sim_clear_requests(int port) {
  httplib::Client c("127.0.0.1", port);
  c.Delete("/_sim/requests");
}

}  // namespace twtest
