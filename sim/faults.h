#pragma once
// Misbehaviour on request: slow answers, error statuses, bodies that are not
// JSON, a failing page of one enumeration, replies that trickle.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace httplib {
struct Response;
}

namespace sim {

struct FaultConfig {
  int latency_ms = 0;
  std::vector<std::pair<std::string, int>> fail_paths;  // pattern, status
  std::vector<std::string> non_json_paths;
  std::vector<std::string> empty_body_paths;
  std::map<int64_t, std::set<int64_t>> fail_pages;      // repository id -> 1-based pages
  std::set<int64_t> fail_counts;                        // repositories whose count fails
  std::set<int64_t> fail_results;                       // scan result ids whose address query answers 500
  std::vector<std::string> trickle_paths;
  int trickle_interval_ms = 1000;
  int exit_after_deletes = 0;  // 0: never; else the process ends once that many deletions were answered
};

// A pattern is an exact path, or a prefix when it ends in '*'.
bool path_matches(const std::string& pattern, const std::string& path);
bool any_matches(const std::vector<std::string>& patterns, const std::string& path);

// Answers the request from the path faults (fail, non-JSON, empty body); false when none applies.
bool apply_path_faults(const FaultConfig& f, const std::string& path, httplib::Response& res);

// The 1-based page a sumip window stands for, or 0 for the one-row counting window.
int64_t page_number(int64_t start, int64_t end);

// Long plain text, so that clients that cut previews have something to cut.
std::string failure_text(const std::string& path, int status);

// Keeps the prepared answer but sends its body a few bytes at first, then one byte per interval.
void make_trickle(httplib::Response& res, int interval_ms);

}  // namespace sim
