#pragma once
// The one stand-in for a Tenable.sc server in the tests: a real cpp-httplib
// server (plain or TLS) on a loopback port of its own that records every
// request and answers per route from a fixture (repositories and their sumip
// rows, scan results, zones, the system/status/current user records).
// Overrides per route, newest first, let a test state only what differs: a
// fixed reply (status, raw body, delay), a reply computed from the request,
// or a raw httplib handler for misbehaviour the fixture cannot express.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "tallywick/sc/client.h"
#include "tallywick/sc/creds.h"

namespace twtest {

using tallywick::sc::ordered_json;

// One request as the stand-in received it.
struct ScRequest {
  std::string method;
  std::string path;    // decoded path without the query
  std::string target;  // raw request target, query included
  std::string body;    // as sent
  nlohmann::json json_body;  // the body parsed, null when none or not JSON
  httplib::Headers headers;
  int remote_port = 0;
  httplib::Params params;  // the query string's members

  std::string param(const std::string& name) const;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const;

  // Members of an analysis request body (empty/-1 when absent).
  std::string tool() const;
  long long start_offset() const;
  long long end_offset() const;
  // The repository id of the analysis filter, -1 when there is none.
  long long filter_repo() const;
  // The value of the analysis filter on addresses, empty when there is none.
  std::string filter_ip() const;
  bool is_count() const { return tool() == "sumip" && start_offset() == 0 && end_offset() == 1; }
  bool is_ip_page() const { return tool() == "sumip" && !is_count(); }
  bool is_findings() const { return tool() == "vulndetails"; }
  // "GET /rest/repository", "count 3", "page 3 1000", "vulndetails"
  std::string summary() const;
};

struct ScReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waited before answering
};

// The usual envelope around `response`, as a reply.
ScReply sc_ok(const nlohmann::json& response);
inline ScReply sc_status(int status, std::string body, std::string content_type = "application/json") {
  return {status, std::move(body), std::move(content_type)};
}
// The envelope alone: {"type":"regular","response":<response>,"error_code":0}.
tallywick::sc::ordered_json envelope(const tallywick::sc::ordered_json& response);
// Answers with a JSON value (compact) and status, for raw handlers.
void send_json(httplib::Response& res, const tallywick::sc::ordered_json& body, int status = 200);

// ---------------------------------------------------------------- the fixture ladder

// A repository listing row as the server sends it.
nlohmann::json repo_row(long long id, const std::string& name, long long ip_count = 0,
                        const std::string& type = "Local");
// A scan definition row as the server sends it: numbers as text, the schedule an object.
nlohmann::json scan_row(long long id, const std::string& name, const std::string& schedule = "ical");
// One sumip row; a last scan of 0 means the server gives no scan time.
nlohmann::json sumip_row(const std::string& ip, long long last_scan = 0, const std::string& dns = "",
                         const std::string& netbios = "");

struct ScRepository {
  nlohmann::json row;                  // the listing row
  std::vector<nlohmann::json> ips;     // sumip rows, paged by the analysis window
  // The listing's ipCount follows the rows after a deletion (a repository
  // that reports a fixed figure keeps it).
  bool count_follows = false;
};

// What ScFixture::estate builds: `repos` repositories ("Corporate LAN",
// "DMZ", "Branch Offices", "Datacenter", "Legacy Import", then "Site NN"),
// each holding `hosts` addresses 10.<id>.x.y (or sizes[i]), the same content
// for equal specs. Per repository the stored results are:
//   "Nightly <name>"        4 weekly runs; the newest holds the first 70 %,
//                           each older run 60 % plus a band of 5 % only it holds
//   "Credentialed Audit - <name>"  2 runs over the first 30 %
//   "Discovery Sweep - <name>"     one run about 200 days old over 5 % of the
//                           first hosts and the band 85-92 % (the stale hosts)
//   "Retired Scan - <name>" one run 45 days old over those 5 % and the band
//                           92-95 %; its scan is deleted
//   "Passive Asset Import - <name>"  an import of the last 5 %, with no scan time
// Repository 1 also has a failed "Ad-hoc Web App Scan" that holds nothing.
// Pairs of hosts share a name (DHCP churn), some have only a NetBIOS name or
// none; repository 2 reports ipCount "0" whatever it holds. Result ids follow
// the finish times across the server (1 is the oldest run).
struct EstateSpec {
  int repos = 3;
  int hosts = 300;
  std::vector<int> sizes;       // per repository instead of `hosts` when given
  long long now = 0;            // the time anchor; 0: today 00:00 UTC
  long long licensed_ips = 0;   // 0: 85 % of the count, rounded down to hundreds, at least 100
  // Two recent results in repository 1 that bring new addresses: "Asset Import
  // - CMDB export" 4 days ago, and "Discovery Sweep 10.250.0.0/16 (typo)" 2 days
  // ago, a scan's only run over max(200, hosts/2) new addresses.
  bool recent_imports = false;
  // "current", "5.8" (licensed IPs only in the status, ipCount under
  // typeFields, ipInfo with lastScan, findings without scanID) or "6" (a
  // per-result query names its result inside `query`, activeIPs a number in
  // the status, the failed run listed as a 6.x server lists it).
  std::string shape = "current";
};

// What the stand-in serves when no override answers.
//   GET /rest/repository         the listing rows
//   POST /rest/analysis          sumip rows of the filtered repository (and address, with
//                                filters_addresses), windowed by the offsets
//   GET /rest/scanResult         {"usable": scan_results, "manageable": []}
//   POST /rest/analysis, individual source: the addresses of result scanID
//                                (result_addresses), windowed by the offsets;
//                                a result it does not hold is not found (in
//                                shape "6" scanID is read inside `query` only)
//   GET /rest/scan               {"usable": scans, "manageable": scans}
//   DELETE /rest/scanResult/<id> drops a stored result and the addresses no
//                                other stored result of its repository holds;
//                                an id deleted before answers 404 147, one the
//                                fixture never held an empty success
//   GET /rest/ipInfo             the sumip row of ip in repositoryIDs, as a record
//   POST /rest/analysis, vulndetails on an address: one finding per stored
//                                result of the filtered repository holding it
//   GET /rest/zone               zones
//   GET /rest/system, /rest/status, /rest/currentUser   the records
// With an api_key, every request without it is refused first.
// Anything else is a 404 "unexpected".
struct ScFixture {
  std::vector<ScRepository> repositories;
  nlohmann::json scan_results = nlohmann::json::array();
  std::map<long long, std::vector<std::string>> result_addresses;
  nlohmann::json scans = nlohmann::json::array();
  nlohmann::json zones = nlohmann::json::array();
  nlohmann::json system = {{"version", "6.4.0"}, {"licensedIPs", "100"}};
  nlohmann::json status = nlohmann::json::object();
  nlohmann::json current_user = {{"username", "op"}};
  // When set, a request without this X-ApiKey is refused as a bad login.
  std::string api_key;
  // A second key of a user without repository rights: 403 on the listing,
  // analysis, ipInfo and deletion; currentUser answers limited_user.
  std::string limited_api_key;
  nlohmann::json limited_user = nlohmann::json::object();
  std::string shape = "current";  // as EstateSpec::shape
  // Stored results deleted so far: asking for one again answers 404.
  std::set<long long> deleted_results;
  // An analysis filter on addresses narrows the sumip rows, as a server's
  // does; unset, every row comes back and only the client narrows them.
  bool filters_addresses = false;

  // A whole estate with its results, scans, licence and records (see EstateSpec).
  static ScFixture estate(const EstateSpec& spec);

  // The rungs, from nothing upward.
  static ScFixture empty() { return {}; }
  // The connection probe's two records, behind the test key.
  static ScFixture probe(nlohmann::json system, nlohmann::json user, const std::string& access = kSimAccessKey,
                         const std::string& secret = kSimSecretKey);
  // One repository per (id, name, sumip rows); the listing names them.
  ScFixture& repository(long long id, const std::string& name, std::vector<nlohmann::json> ips = {});
  ScFixture& with_scan_results(nlohmann::json rows);
  ScFixture& with_zones(nlohmann::json list);
  // What a stored result holds, as the per-result query reads it.
  ScFixture& with_result_addresses(long long result_id, std::vector<std::string> ips);
  // The scan definitions still on the server, as rows of GET scan.
  ScFixture& with_scans(nlohmann::json rows);
  ScFixture& with_system(nlohmann::json record);
  ScFixture& with_user(nlohmann::json record);
  ScFixture& with_key(const std::string& access, const std::string& secret);
  ScFixture& with_limited_key(const std::string& access, const std::string& secret, nlohmann::json user);
};

// Figures worked out from a fixture alone, to hold the pages against.
// Addresses counted over every repository.
long long counted_ips(const ScFixture& f);
// The repository id a stored result names, -1 when none.
long long result_repo(const nlohmann::json& row);
// How many counted addresses deleting exactly these stored results would remove.
long long freed_by(const ScFixture& f, const std::vector<long long>& ids);
// Per stored result: the addresses it holds, and those of them no stored
// result of its repository that finished earlier holds.
struct Arrival {
  long long held = 0;
  long long fresh = 0;
};
std::map<long long, Arrival> arrivals_of(const ScFixture& f);

// Key pair and certificate for 127.0.0.1, made by the openssl command in a temp dir.
struct TlsFiles {
  std::filesystem::path dir, cert, key;
};
const TlsFiles& self_signed_cert();

class ScStandin {
 public:
  // A raw handler for one route (or every route).
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // A reply computed from the request.
  using Answer = std::function<ScReply(const ScRequest&)>;

  explicit ScStandin(ScFixture fixture = {}, const TlsFiles* tls = nullptr);
  // Every request answered by one function.
  explicit ScStandin(Handler every, const TlsFiles* tls = nullptr);
  explicit ScStandin(Answer every);
  ~ScStandin();
  ScStandin(const ScStandin&) = delete;
  ScStandin& operator=(const ScStandin&) = delete;

  // Overrides for a method ("*" for any) and a path pattern (whole-path regex);
  // the newest that matches answers.
  void answer(const std::string& method, const std::string& path, ScReply reply);
  void answer(const std::string& method, const std::string& path, Answer answer);
  void answer_raw(const std::string& method, const std::string& path, Handler handler);
  // The sumip page `page` (0-based, in windows of the request's size) of a
  // repository fails with `reply` (500 "page broke" unless given).
  // The one-row counting window is not a page: it never fails this way.
  void fail_page(long long repo_id, long long page, ScReply reply = {500, "page broke", "text/plain"});
  // The one-row counting window of a repository fails.
  void fail_count(long long repo_id, ScReply reply = {500, "count broke", "text/plain"});
  // Every page of the per-result query of a stored result fails (500 with
  // the error envelope naming the result unless given).
  void fail_result(long long result_id, std::optional<ScReply> reply = std::nullopt);
  // Every reply waits this long first, as a distant server's does.
  void delay_every(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
  // JSON replies are gzip-compressed when the request asks for it, unless
  // this was called: then every reply goes out as it is, Accept-Encoding or not.
  void ignore_accept_encoding() { plain_replies_ = true; }
  // Changes what the fixture serves from now on.
  void change(const std::function<void(ScFixture&)>& edit);
  // What the fixture holds now (after deletions).
  ScFixture fixture() const;

  int port() const { return port_; }
  std::string url() const;
  tallywick::sc::ScCreds creds() const;
  // Stores connection settings that point at this server (the fake test keys).
  void use_as_server() const { tallywick::sc::creds::save(creds()); }

  std::vector<ScRequest> requests() const;
  std::size_t request_count() const;
  // Waits, woken by each request, until at least `n` have arrived; false at the limit.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::vector<std::string> paths() const;
  std::vector<std::string> summaries() const;
  void forget_requests();

 private:
  struct Route {
    std::string method;
    std::regex path;
    Handler raw;
    Answer answer;
  };
  void serve(const httplib::Request& req, httplib::Response& res);
  void answer_request(const httplib::Request& req, httplib::Response& res);
  bool from_fixture(const ScRequest& call, httplib::Response& res);
  void start(const TlsFiles* tls);

  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;  // a request was logged
  ScFixture fixture_;
  std::deque<Route> routes_;  // a deque: adding one moves none of the others
  std::map<long long, std::map<long long, ScReply>> failing_pages_;
  std::map<long long, ScReply> failing_counts_;
  std::map<long long, ScReply> failing_results_;
  std::atomic<long long> delay_ms_{0};
  std::vector<ScRequest> requests_;
  std::atomic<bool> plain_replies_{false};
};

// Writes the reply into an httplib response (after its delay).
void send_reply(httplib::Response& res, const ScReply& reply);
// A handler that answers every request with the same status and body.
ScStandin::Handler fixed(int status, std::string body, std::string content_type = "application/json");

tallywick::sc::ScCreds creds_for(const std::string& url, bool verify_tls = true);

// Runs fn and returns the ScError text; fails the test when none is thrown.
template <class F>
std::string sc_error_of(F&& fn) {
  try {
    fn();
  } catch (const tallywick::sc::ScError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ScError was thrown";
  return {};
}

}  // namespace twtest
