#pragma once
// A small stand-in for Tenable.sc that serves exactly what a bloat-page test
// lays out: a repository listing and the paged sumip enumeration, with a
// failure on a chosen page. It records every request it receives.
#include <httplib.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "tallywick/sc/creds.h"

namespace bloattest {

using json = nlohmann::json;

struct StubRepo {
  long long id = 0;
  std::string name;
  std::vector<json> rows;  // sumip result rows as the server sends them
  int failing_page = -1;   // this page (0-based) is answered with a 500
};

// One sumip row; a last scan of 0 means the server gives no scan time.
inline json sumip_row(const std::string& ip, long long last_scan = 0, const std::string& dns = "",
                      const std::string& netbios = "") {
  return {{"ip", ip},
          {"dnsName", dns},
          {"netbiosName", netbios},
          {"lastAuthRun", ""},
          {"lastUnauthRun", std::to_string(last_scan)},
          {"score", "0"}};
}

struct SeenRequest {
  std::string method;
  std::string path;
  std::string repo;  // repository filter value of an analysis request
  long long start = -1;
  long long end = -1;
};

class StubSc {
 public:
  // `listing_failure` answers the repository listing with a 500.
  explicit StubSc(std::vector<StubRepo> repos, bool listing_failure = false)
      : repos_(std::move(repos)), listing_failure_(listing_failure) {
    svr_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    svr_.Get("/rest/repository", [this](const httplib::Request&, httplib::Response& res) {
      record({"GET", "/rest/repository"});
      if (listing_failure_) {
        res.status = 500;
        res.set_content("listing broke", "text/plain");
        return;
      }
      json list = json::array();
      for (const StubRepo& r : repos_)
        list.push_back({{"id", std::to_string(r.id)}, {"name", r.name}, {"type", "Local"}, {"ipCount", "0"}});
      reply(res, list);
    });
    svr_.Post("/rest/analysis", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      const json& q = body.at("query");
      SeenRequest seen{"POST", "/rest/analysis", q.at("filters").at(0).at("value").at(0).at("id"),
                       q.at("startOffset").get<long long>(), q.at("endOffset").get<long long>()};
      record(seen);
      const StubRepo* repo = nullptr;
      for (const StubRepo& r : repos_)
        if (std::to_string(r.id) == seen.repo) repo = &r;
      long long size = seen.end - seen.start;
      if (repo && size > 0 && repo->failing_page == seen.start / size) {
        res.status = 500;
        res.set_content("page broke", "text/plain");
        return;
      }
      json results = json::array();
      long long total = repo ? static_cast<long long>(repo->rows.size()) : 0;
      for (long long i = seen.start; repo && i < seen.end && i < total; ++i) results.push_back(repo->rows[i]);
      reply(res, {{"totalRecords", std::to_string(total)},
                  {"returnedRecords", results.size()},
                  {"results", results}});
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("stub server could not bind");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    twtest::wait_for_port(port_);
    twtest::wait_until_running(svr_);
  }
  ~StubSc() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  StubSc(const StubSc&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Stores settings that point the program at this stub.
  void connect() const { tallywick::sc::creds::save(tallywick::sc::ScCreds{url(), "test-access", "test-secret", true, ""}); }

  std::vector<SeenRequest> requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  void forget_requests() {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.clear();
  }

 private:
  static void reply(httplib::Response& res, const json& response) {
    res.set_content(json{{"type", "regular"}, {"response", response}, {"error_code", 0}}.dump(), "application/json");
  }
  void record(SeenRequest r) {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.push_back(std::move(r));
  }

  std::vector<StubRepo> repos_;
  bool listing_failure_;
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace bloattest
