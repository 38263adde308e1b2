#pragma once
// A stand-in Tenable.sc server for page tests: a real cpp-httplib server on a
// loopback port that answers every request through one test-supplied function
// and records each request it receives, in order.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "tallywick/sc/creds.h"

namespace twtest {

struct StubCall {
  std::string method;
  std::string path;    // decoded path, e.g. "/rest/analysis"
  std::string target;  // as sent, query included
  nlohmann::json body;  // parsed JSON body, null when none

  // Members of an analysis request body (empty/-1 when absent).
  std::string tool() const {
    return body.is_object() && body.contains("query") ? body["query"].value("tool", "") : "";
  }
  long long start_offset() const {
    return body.is_object() && body.contains("query") ? body["query"].value("startOffset", -1LL) : -1;
  }
  long long end_offset() const {
    return body.is_object() && body.contains("query") ? body["query"].value("endOffset", -1LL) : -1;
  }
  // The repository id of the analysis filter, -1 when there is none.
  long long filter_repo() const {
    if (!body.is_object() || !body.contains("query")) return -1;
    for (const auto& f : body["query"].value("filters", nlohmann::json::array()))
      if (f.value("id", "") == "repository") return std::stoll(f["value"][0]["id"].get<std::string>());
    return -1;
  }
  bool is_count() const { return tool() == "sumip" && start_offset() == 0 && end_offset() == 1; }
  bool is_ip_page() const { return tool() == "sumip" && !is_count(); }
  bool is_findings() const { return tool() == "vulndetails"; }
  // "GET /rest/repository", "POST count 3", "POST page 3 1000", "POST vulndetails", "GET /rest/ipInfo"
  std::string summary() const {
    if (is_count()) return "count " + std::to_string(filter_repo());
    if (is_ip_page()) return "page " + std::to_string(filter_repo()) + " " + std::to_string(start_offset());
    if (is_findings()) return "vulndetails";
    return method + " " + path;
  }
};

struct StubReply {
  int status = 200;
  std::string body;
};

// A successful Tenable.sc reply envelope around `response`.
inline StubReply sc_ok(const nlohmann::json& response) {
  return {200, nlohmann::json{{"type", "regular"}, {"response", response}, {"error_code", 0}, {"error_msg", ""},
                              {"warnings", nlohmann::json::array()}, {"timestamp", 1767225600}}
                   .dump()};
}
inline StubReply sc_status(int status, std::string body) { return {status, std::move(body)}; }

class StubSc {
 public:
  using Handler = std::function<StubReply(const StubCall&)>;

  explicit StubSc(Handler handler) : handler_(std::move(handler)), port_(free_port()) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      StubCall call{req.method, req.path, req.target, nullptr};
      if (!req.body.empty()) call.body = nlohmann::json::parse(req.body, nullptr, false);
      {
        std::lock_guard<std::mutex> lk(m_);
        calls_.push_back(call);
      }
      StubReply reply = handler_(call);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    };
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    server_.Delete(".*", serve);
    thread_ = std::thread([this] { server_.listen("127.0.0.1", port_); });
    wait_for_port(port_);
    wait_until_running(server_);
  }
  ~StubSc() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  StubSc(const StubSc&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Stores connection settings that point at this server (fake keys).
  void use_as_server() const { tallywick::sc::creds::save({url(), "test-access", "test-secret", true, ""}); }

  std::vector<StubCall> calls() const {
    std::lock_guard<std::mutex> lk(m_);
    return calls_;
  }
  std::vector<std::string> summaries() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.summary());
    return out;
  }

 private:
  Handler handler_;
  int port_;
  httplib::Server server_;
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<StubCall> calls_;
};

// A repository listing row as the server sends it.
inline nlohmann::json repo_row(long long id, const std::string& name, long long ip_count = 0,
                               const std::string& type = "Local") {
  return {{"id", std::to_string(id)}, {"name", name}, {"description", ""}, {"type", type},
          {"ipCount", std::to_string(ip_count)}, {"lastSyncTime", "1767225600"}};
}

}  // namespace twtest

namespace twtest {

// tallywick-sim's test helpers (no key needed).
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
