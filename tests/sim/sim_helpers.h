/*
 * Builds the JSON bodies and key headers that the simulator tests send, and turns the replies into
 * parsed JSON. Filters go into query bodies, and bodies go through the analysis call, which throws
 * when the transport fails or the status differs from the expected one. Tests that want to look at
 * an error reply themselves post with the client and the auth headers directly. Nothing is shared
 * between calls except the client that the caller passes in.
 */
#pragma once
// Talking to a running tallywick-sim over real HTTP.
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/test_env.h"

namespace simtest {

using json = nlohmann::json;

inline std::string key_header(const std::string& access = twtest::kSimAccessKey,
                              const std::string& secret = twtest::kSimSecretKey) {
  return "accesskey=" + access + "; secretkey=" + secret;
}

inline httplib::Client client(const twtest::SimServer& sim) {
  httplib::Client c("127.0.0.1", sim.port());
  // A stalled reply ends as a read error after 20 seconds instead of hanging the test run.
  c.set_read_timeout(20, 0);
  return c;
}

inline httplib::Headers auth(const std::string& access = twtest::kSimAccessKey,
                             const std::string& secret = twtest::kSimSecretKey) {
  return {{"X-ApiKey", key_header(access, secret)}, {"Accept", "application/json"}};
}

// The value is a list holding one object, as in [{"id":"1"}]. The explicit array call keeps the
// JSON library from reading the nested braces as an object.
inline json repo_filter(const std::string& id) {
  return {{"id", "repository"}, {"filterName", "repository"}, {"operator", "="},
          {"type", "vuln"},     {"isPredefined", true},       {"value", json::array({{{"id", id}}})}};
}

inline json ip_filter(const std::string& ip) {
  return {{"id", "ip"}, {"filterName", "ip"}, {"operator", "="}, {"type", "vuln"}, {"isPredefined", true}, {"value", ip}};
}

// The body the client sends for one page of a repository's addresses (or, with
// window 0..1 and no sort, for counting them).
inline json sumip_body(const std::string& repo, long start, long end, bool sorted = true) {
  json b = {{"type", "vuln"}, {"sourceType", "cumulative"}};
  if (sorted) {
    b["sortField"] = "lastUnauthRun";
    b["sortDir"] = "DESC";
  }
  // The end offset is exclusive: 0..1000 asks for at most 1000 rows.
  b["query"] = {{"tool", "sumip"}, {"type", "vuln"}, {"startOffset", start}, {"endOffset", end},
                {"filters", json::array({repo_filter(repo)})}};
  return b;
}

inline json vulndetails_body(const std::string& ip, const std::string& repo = "", long max = 2000) {
  json filters = json::array({ip_filter(ip)});
  // Without a repository the address is looked up with the IP filter alone.
  if (!repo.empty()) filters.push_back(repo_filter(repo));
  return {{"type", "vuln"},
          {"sourceType", "cumulative"},
          {"sortField", "lastSeen"},
          {"sortDir", "DESC"},
          {"query", {{"tool", "vulndetails"}, {"type", "vuln"}, {"startOffset", 0}, {"endOffset", max}, {"filters", filters}}}};
}

// POST /rest/analysis; the whole parsed reply (envelope included).
inline json analysis(httplib::Client& c, const json& body, int expect_status = 200) {
  auto res = c.Post("/rest/analysis", auth(), body.dump(), "application/json");
  if (!res) throw std::runtime_error("analysis request failed: " + httplib::to_string(res.error()));
  // The status is checked before parsing, since an error body need not be JSON. The message quotes
  // at most 300 characters of it.
  if (res->status != expect_status)
    throw std::runtime_error("analysis answered " + std::to_string(res->status) + ": " + res->body.substr(0, 300));
  return json::parse(res->body);
}

inline long count_ips(httplib::Client& c, const std::string& repo) {
  // One row is requested, but totalRecords still gives the full count. It arrives as a string,
  // hence the conversion.
  return std::stol(analysis(c, sumip_body(repo, 0, 1, false))["response"]["totalRecords"].get<std::string>());
}

inline json get_json(httplib::Client& c, const std::string& path, int expect_status = 200) {
  auto res = c.Get(path, auth());
  if (!res) throw std::runtime_error("GET " + path + " failed: " + httplib::to_string(res.error()));
  if (res->status != expect_status)
    throw std::runtime_error("GET " + path + " answered " + std::to_string(res->status) + ": " + res->body.substr(0, 300));
  return json::parse(res->body);
}

// Accepts a number in either form: 42 and "42" both give 42, and an empty string gives 0. Other
// text that does not start with a number makes the conversion throw.
inline long as_long(const json& v) {
  if (v.is_string()) return v.get<std::string>().empty() ? 0 : std::stol(v.get<std::string>());
  return v.get<long>();
}

}  // namespace simtest
