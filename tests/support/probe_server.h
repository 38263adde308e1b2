/*
 * Runs an HTTP server on a free loopback port in its own thread and answers two GET paths with
 * replies fixed at construction. A request to either is logged under the mutex, its key is
 * compared, and then the reply goes out. The constructor returns once the server is running; the
 * destructor stops it before joining the thread.
 */
#pragma once
// A stand-in Tenable.sc server for the connection probe (GET /rest/system and
// /rest/currentUser): exact replies chosen by the test, the X-ApiKey header
// checked, and every request path recorded.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/test_env.h"

namespace twtest {

class ProbeServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  // The reply envelope around `response`.
  static Reply ok(const nlohmann::json& response) {
    return {200, nlohmann::json{{"type", "regular"}, {"response", response}, {"error_code", 0}, {"error_msg", ""}}.dump()};
  }

  ProbeServer(Reply system, Reply user, std::string access = kSimAccessKey, std::string secret = kSimSecretKey)
      : port_(free_port()) {
    std::string expected_key = "accesskey=" + access + "; secretkey=" + secret;
    // Builds one handler per route. The inner lambda copies the reply because the constructor's
    // parameters are gone by the time requests arrive.
    auto serve = [this, expected_key](const Reply& reply) {
      return [this, expected_key, reply](const httplib::Request& req, httplib::Response& res) {
        {
          // Logging comes before the key check, so refused requests appear in paths() too.
          std::lock_guard<std::mutex> lk(m_);
          paths_.push_back(req.path);
        }
        if (req.get_header_value("X-ApiKey") != expected_key) {
          res.status = 401;
          res.set_content(R"({"error_code": 74, "error_msg": "Invalid login"})", "application/json");
          return;
        }
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
      };
    };
    server_.Get("/rest/system", serve(system));
    server_.Get("/rest/currentUser", serve(user));
    thread_ = std::thread([this] { server_.listen("127.0.0.1", port_); });
    wait_for_port(port_);
    // A stop() sent before the server runs would be lost and the join would hang.
    wait_until_running(server_);
  }
  ~ProbeServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ProbeServer(const ProbeServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> lk(m_);
    return paths_;
  }

 private:
  int port_;
  httplib::Server server_;
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<std::string> paths_;
};

}  // namespace twtest
