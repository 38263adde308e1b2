#pragma once
// Runs the web application on a free loopback port for a test and records
// what each rendered page received.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "tallywick/web/app.h"
#include "tallywick/web/page.h"

namespace twtest {

struct Rendered {
  std::string template_name;
  nlohmann::json context;
};

class AppHarness {
 public:
  // Sequential by default, so tests can check the exact order of requests.
  explicit AppHarness(std::function<void(tallywick::web::Router&)> extra_routes = {}, int concurrency = 1)
      : port_(free_port()) {
    tallywick::web::AppOptions opts;
    opts.extra_routes = std::move(extra_routes);
    opts.concurrency = concurrency;
    opts.on_render = [this](const std::string& name, const nlohmann::json& ctx) {
      std::lock_guard<std::mutex> lk(m_);
      rendered_.push_back({name, ctx});
    };
    app_ = tallywick::web::create_app(opts);
    thread_ = std::thread([this] { app_->listen(port_); });
    wait_for_port(port_);
    wait_until_running(*app_);
  }
  ~AppHarness() {
    app_->stop();
    if (thread_.joinable()) thread_.join();
  }
  AppHarness(const AppHarness&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A fresh client (no redirects followed, so tests see 302s).
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(120));
    return c;
  }

  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) const {
    return client().Get(path, headers);
  }
  // A form post as a browser sends it from one of our own pages.
  httplib::Result post_form(const std::string& path, const httplib::Params& form,
                            httplib::Headers headers = {}) const {
    return client().Post(path, headers, form);
  }

  // The context of the last render of `template_name` (null when none).
  nlohmann::json last_context(const std::string& template_name) const {
    std::lock_guard<std::mutex> lk(m_);
    for (auto it = rendered_.rbegin(); it != rendered_.rend(); ++it)
      if (it->template_name == template_name) return it->context;
    return nullptr;
  }
  std::size_t render_count() const {
    std::lock_guard<std::mutex> lk(m_);
    return rendered_.size();
  }
  void clear_renders() {
    std::lock_guard<std::mutex> lk(m_);
    rendered_.clear();
  }

 private:
  int port_;
  std::unique_ptr<tallywick::web::App> app_;
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<Rendered> rendered_;
};

// Audit log lines as parsed JSON (empty when there is no log).
inline std::vector<nlohmann::json> audit_records(const TempHome& home) {
  std::vector<nlohmann::json> out;
  std::string text = read_file(home.data_dir() / "audit.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace twtest
