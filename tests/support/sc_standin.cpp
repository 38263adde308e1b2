#include "support/sc_standin.h"

#include <sys/socket.h>

#include <cstdlib>
#include <stdexcept>

#include "tallywick/text.h"

namespace twtest {
namespace {

using nlohmann::json;

// The client honours proxy variables; keep every test request on loopback.
const bool kNoProxy = [] {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(v);
  return true;
}();

const json& query_of(const json& body) {
  static const json none = json::object();
  return body.is_object() && body.contains("query") && body["query"].is_object() ? body["query"] : none;
}

long long offset(const json& body, const char* name) {
  const json& q = query_of(body);
  return q.contains(name) && q[name].is_number() ? q[name].get<long long>() : -1;
}

}  // namespace

// ---------------------------------------------------------------- requests and replies

std::string ScRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string ScRequest::tool() const {
  const json& q = query_of(json_body);
  return q.contains("tool") && q["tool"].is_string() ? q["tool"].get<std::string>() : "";
}

long long ScRequest::start_offset() const { return offset(json_body, "startOffset"); }
long long ScRequest::end_offset() const { return offset(json_body, "endOffset"); }

long long ScRequest::filter_repo() const {
  const json& q = query_of(json_body);
  if (!q.contains("filters") || !q["filters"].is_array()) return -1;
  for (const auto& f : q["filters"])
    if (f.is_object() && f.value("id", "") == "repository") return std::stoll(f["value"][0]["id"].get<std::string>());
  return -1;
}

std::string ScRequest::summary() const {
  if (is_count()) return "count " + std::to_string(filter_repo());
  if (is_ip_page()) return "page " + std::to_string(filter_repo()) + " " + std::to_string(start_offset());
  if (is_findings()) return "vulndetails";
  return method + " " + path;
}

ScReply sc_ok(const json& response) {
  return {200, json{{"type", "regular"}, {"response", response}, {"error_code", 0}, {"error_msg", ""},
                    {"warnings", json::array()}, {"timestamp", 1767225600}}
                   .dump()};
}

tallywick::sc::ordered_json envelope(const tallywick::sc::ordered_json& response) {
  tallywick::sc::ordered_json e = tallywick::sc::ordered_json::object();
  e["type"] = "regular";
  e["response"] = response;
  e["error_code"] = 0;
  return e;
}

void send_json(httplib::Response& res, const tallywick::sc::ordered_json& body, int status) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void send_reply(httplib::Response& res, const ScReply& reply) {
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type);
}

ScStandin::Handler fixed(int status, std::string body, std::string content_type) {
  ScReply reply{status, std::move(body), std::move(content_type)};
  return [reply](const httplib::Request&, httplib::Response& res) { send_reply(res, reply); };
}

tallywick::sc::ScCreds creds_for(const std::string& url, bool verify_tls) {
  return tallywick::sc::ScCreds{url, "test-access", "test-secret", verify_tls, ""};
}

// ---------------------------------------------------------------- fixtures

json repo_row(long long id, const std::string& name, long long ip_count, const std::string& type) {
  return {{"id", std::to_string(id)}, {"name", name}, {"description", ""}, {"type", type},
          {"ipCount", std::to_string(ip_count)}, {"lastSyncTime", "1767225600"}};
}

json scan_row(long long id, const std::string& name, const std::string& schedule) {
  return {{"id", std::to_string(id)},
          {"name", name},
          {"schedule", {{"id", "7"}, {"type", schedule}, {"repeatRule", "FREQ=DAILY;INTERVAL=1"}}}};
}

json sumip_row(const std::string& ip, long long last_scan, const std::string& dns, const std::string& netbios) {
  return {{"ip", ip},
          {"dnsName", dns},
          {"netbiosName", netbios},
          {"lastAuthRun", ""},
          {"lastUnauthRun", std::to_string(last_scan)},
          {"score", "0"}};
}

ScFixture& ScFixture::repository(long long id, const std::string& name, std::vector<json> ips) {
  repositories.push_back({repo_row(id, name), std::move(ips)});
  return *this;
}
ScFixture& ScFixture::with_scan_results(json rows) {
  scan_results = std::move(rows);
  return *this;
}
ScFixture& ScFixture::with_result_addresses(long long result_id, std::vector<std::string> ips) {
  result_addresses[result_id] = std::move(ips);
  return *this;
}
ScFixture& ScFixture::with_scans(json rows) {
  scans = std::move(rows);
  return *this;
}
ScFixture& ScFixture::with_zones(json list) {
  zones = std::move(list);
  return *this;
}
ScFixture& ScFixture::with_system(json record) {
  system = std::move(record);
  return *this;
}
ScFixture& ScFixture::with_user(json record) {
  current_user = std::move(record);
  return *this;
}
ScFixture& ScFixture::with_key(const std::string& access, const std::string& secret) {
  api_key = "accesskey=" + access + "; secretkey=" + secret;
  return *this;
}
ScFixture ScFixture::probe(json system, json user, const std::string& access, const std::string& secret) {
  return ScFixture().with_system(std::move(system)).with_user(std::move(user)).with_key(access, secret);
}

const TlsFiles& self_signed_cert() {
  static const TlsFiles files = [] {
    TlsFiles f;
    f.dir = make_temp_dir("tw-tls-");
    f.cert = f.dir / "cert.pem";
    f.key = f.dir / "key.pem";
    auto r = run("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f.key.string(), "-out",
                                      f.cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                      "subjectAltName=IP:127.0.0.1"});
    if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
    return f;
  }();
  return files;
}

// ---------------------------------------------------------------- the server

ScStandin::ScStandin(ScFixture fixture, const TlsFiles* tls) : fixture_(std::move(fixture)) { start(tls); }

ScStandin::ScStandin(Handler every, const TlsFiles* tls) {
  answer_raw("*", ".*", std::move(every));
  start(tls);
}

ScStandin::ScStandin(Answer every) {
  answer("*", ".*", std::move(every));
  start(nullptr);
}

void ScStandin::start(const TlsFiles* tls) {
  tls_ = tls != nullptr;
  if (tls)
    svr_ = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
  else
    svr_ = std::make_unique<httplib::Server>();
  // Only SO_REUSEADDR: the library default also sets SO_REUSEPORT.
  svr_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr_->set_keep_alive_timeout(1);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { this->serve(req, res); };
  svr_->Get(".*", serve);
  svr_->Post(".*", serve);
  svr_->Put(".*", serve);
  svr_->Delete(".*", serve);
  svr_->Patch(".*", serve);
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stand-in server could not bind");
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  wait_for_port(port_);
  // stop() does nothing before the loop runs, so wait for it.
  wait_until_running(*svr_);
}

ScStandin::~ScStandin() {
  svr_->stop();
  if (thread_.joinable()) thread_.join();
}

void ScStandin::answer(const std::string& method, const std::string& path, ScReply reply) {
  answer_raw(method, path, [reply](const httplib::Request&, httplib::Response& res) { send_reply(res, reply); });
}

void ScStandin::answer(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard<std::mutex> lk(mu_);
  routes_.push_back({method, std::regex(path), nullptr, std::move(answer)});
}

void ScStandin::answer_raw(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lk(mu_);
  routes_.push_back({method, std::regex(path), std::move(handler), nullptr});
}

void ScStandin::fail_page(long long repo_id, long long page, ScReply reply) {
  std::lock_guard<std::mutex> lk(mu_);
  failing_pages_[repo_id][page] = std::move(reply);
}

void ScStandin::change(const std::function<void(ScFixture&)>& edit) {
  std::lock_guard<std::mutex> lk(mu_);
  edit(fixture_);
}

std::string ScStandin::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

tallywick::sc::ScCreds ScStandin::creds() const { return creds_for(url()); }

std::vector<ScRequest> ScStandin::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

std::size_t ScStandin::request_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_.size();
}

std::vector<std::string> ScStandin::paths() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.path);
  return out;
}

std::vector<std::string> ScStandin::summaries() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.summary());
  return out;
}

void ScStandin::forget_requests() {
  std::lock_guard<std::mutex> lk(mu_);
  requests_.clear();
}

void ScStandin::serve(const httplib::Request& req, httplib::Response& res) {
  answer_request(req, res);
  // The library compresses "application/json" when asked; with a charset
  // parameter it leaves the body alone, as a server without compression does.
  if (plain_replies_ && res.get_header_value("Content-Type") == "application/json") {
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", "application/json;charset=UTF-8");
  }
}

void ScStandin::answer_request(const httplib::Request& req, httplib::Response& res) {
  ScRequest call{req.method, req.path, req.target, req.body, nullptr, req.headers, req.remote_port};
  if (!req.body.empty()) call.json_body = json::parse(req.body, nullptr, false);
  if (call.json_body.is_discarded()) call.json_body = nullptr;
  const Route* route = nullptr;
  std::string required_key;
  {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(call);
    required_key = fixture_.api_key;
    // Routes are only ever added, so the one found stays in place while it answers.
    for (auto it = routes_.rbegin(); it != routes_.rend() && !route; ++it)
      if ((it->method == "*" || it->method == req.method) && std::regex_match(req.path, it->path)) route = &*it;
  }
  if (!required_key.empty() && req.get_header_value("X-ApiKey") != required_key)
    return send_reply(res, {401, R"({"error_code": 74, "error_msg": "Invalid login"})"});
  if (route && route->answer) return send_reply(res, route->answer(call));
  if (route) return route->raw(req, res);
  if (!from_fixture(call, res)) send_reply(res, {404, "unexpected"});
}

bool ScStandin::from_fixture(const ScRequest& call, httplib::Response& res) {
  ScReply reply;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const ScFixture& f = fixture_;
    static const std::regex kDelete(R"(/rest/scanResult/\d+)");
    if (call.method == "GET" && call.path == "/rest/repository") {
      json list = json::array();
      for (const auto& r : f.repositories) list.push_back(r.row);
      reply = sc_ok(list);
    } else if (call.method == "POST" && call.path == "/rest/analysis" &&
               call.json_body.value("sourceType", "") == "individual") {
      const auto id = tallywick::text::whole_number(call.json_body.value("scanID", ""));
      auto held = id ? f.result_addresses.find(*id) : f.result_addresses.end();
      if (held == f.result_addresses.end()) {
        reply = {404, R"({"error_code":147,"error_msg":"Scan Result not found"})"};
      } else {
        const long long total = static_cast<long long>(held->second.size());
        json results = json::array();
        for (long long i = std::max(0LL, call.start_offset()); i < call.end_offset() && i < total; ++i)
          results.push_back({{"ip", held->second[static_cast<std::size_t>(i)]}});
        reply = sc_ok({{"totalRecords", std::to_string(total)}, {"returnedRecords", results.size()}, {"results", results}});
      }
    } else if (call.method == "GET" && call.path == "/rest/scan") {
      reply = sc_ok({{"usable", f.scans}, {"manageable", f.scans}});
    } else if (call.method == "POST" && call.path == "/rest/analysis") {
      long long repo_id = call.filter_repo();
      long long start = call.start_offset(), end = call.end_offset();
      const ScRepository* repo = nullptr;
      for (const auto& r : f.repositories)
        if (r.row.value("id", "") == std::to_string(repo_id)) repo = &r;
      long long size = end - start;
      auto failing = failing_pages_.find(repo_id);
      if (failing != failing_pages_.end() && size > 0 && failing->second.count(start / size)) {
        reply = failing->second.at(start / size);
      } else {
        json results = json::array();
        long long total = repo ? static_cast<long long>(repo->ips.size()) : 0;
        for (long long i = std::max(0LL, start); repo && i < end && i < total; ++i) results.push_back(repo->ips[i]);
        reply = sc_ok({{"totalRecords", std::to_string(total)}, {"returnedRecords", results.size()}, {"results", results}});
      }
    } else if (call.method == "GET" && call.path == "/rest/scanResult") {
      reply = sc_ok({{"usable", f.scan_results}, {"manageable", json::array()}});
    } else if (call.method == "DELETE" && std::regex_match(call.path, kDelete)) {
      reply = sc_ok("");
    } else if (call.method == "GET" && call.path == "/rest/zone") {
      reply = sc_ok(f.zones);
    } else if (call.method == "GET" && call.path == "/rest/system") {
      reply = sc_ok(f.system);
    } else if (call.method == "GET" && call.path == "/rest/status") {
      reply = sc_ok(f.status);
    } else if (call.method == "GET" && call.path == "/rest/currentUser") {
      reply = sc_ok(f.current_user);
    } else {
      return false;
    }
  }
  send_reply(res, reply);
  return true;
}

}  // namespace twtest
