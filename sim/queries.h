#pragma once
// The analysis tools (sumip, vulndetails) and the per-address summary, over
// the estate as it stands. Sorted orders are cached until the next deletion.
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "estate.h"

namespace sim {

using ojson = nlohmann::ordered_json;

// A request the real server would refuse; carries the HTTP status to answer with.
struct QueryError : std::runtime_error {
  QueryError(int s, const std::string& m, int c = 0) : std::runtime_error(m), status(s), code(c) {}
  int status;
  int code;  // the envelope's error_code; 0: the usual one for the status
};

struct IpRange {
  uint32_t lo, hi;
};

struct AnalysisRequest {
  std::string tool;
  std::vector<int64_t> repo_ids;  // empty: every repository
  bool has_ip_filter = false;
  std::vector<IpRange> ips;
  std::string sort_field;         // empty: address order
  bool desc = false;
  int64_t start = 0;
  int64_t end = -1;               // -1: up to the last row
  int64_t scan_result_id = 0;     // > 0: sourceType "individual", the rows of that stored result
};

// Reads a POST /rest/analysis body; throws QueryError(400) on what the server rejects.
// `shape_6`: a per-result query as a 6.x server reads it (EstateParams::shape_6).
AnalysisRequest parse_analysis(const nlohmann::json& body, bool shape_6 = false);

struct RowRef {
  uint32_t repo;
  uint32_t host;
};

class ViewCache {
 public:
  // Present hosts of the given repositories (indices), in the asked order.
  std::shared_ptr<const std::vector<RowRef>> sumip_order(const Estate& e, const std::vector<int>& repos,
                                                         const std::string& field, bool desc);
  void invalidate();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::vector<RowRef>>> views_;
};

// Both answer with the JSON text of the `response` member: written directly,
// since building a JSON tree for 1000-row pages costs more than the query.
std::string run_sumip(const Estate& e, ViewCache& cache, const AnalysisRequest& q);
std::string run_vulndetails(const Estate& e, const AnalysisRequest& q);
// sumip over the hosts one stored result saw; QueryError(404) for an unknown or deleted result.
std::string run_sumip_result(const Estate& e, const AnalysisRequest& q);

// GET /rest/ipInfo; throws QueryError for a bad address (400) or one nobody holds (404).
ojson ip_info(const Estate& e, const std::string& ip, const std::vector<int64_t>& repo_ids);

// Repository indices a request covers: every repository when `ids` is empty;
// ids the server does not hold match nothing.
std::vector<int> repo_scope(const Estate& e, const std::vector<int64_t>& ids);

ojson repo_ref(const Repository& r);

}  // namespace sim
