/*
 * Serves a fake Tenable.sc REST API on loopback, over HTTP or HTTPS, from a fixture held in
 * memory. A request is logged and matched against the test's own routes under the mutex, delayed
 * if asked, checked for its key, then answered by the newest matching route or, failing that, from
 * the fixture. A DELETE edits the fixture, so later replies reflect it. Fixtures come from chained
 * setters or from estate(), which generates stored results first and derives the address rows from
 * them. Free functions compute the figures a test can expect from the same data.
 */
#include "support/sc_standin.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "tallywick/text.h"

namespace twtest {
namespace {

using nlohmann::json;

// The client honours proxy variables; keep every test request on loopback.
const bool kNoProxy = [] {
  // Both spellings are cleared because environment names are case-sensitive. As the initialiser of
  // a namespace-scope constant this runs once at program start, with no call needed.
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(v);
  return true;
}();

// Returns a reference into `body`, or to a shared empty object when there is no usable query, so
// callers can look up keys without a null check. The reference is good only as long as `body` is.
const json& query_of(const json& body) {
  static const json none = json::object();
  return body.is_object() && body.contains("query") && body["query"].is_object() ? body["query"] : none;
}

// Gives -1 when the offset is absent or is not a JSON number, so the text "50" also gives -1. The
// paging loops raise a start of -1 to 0, while an end of -1 yields no rows.
long long offset(const json& body, const char* name) {
  const json& q = query_of(body);
  return q.contains(name) && q[name].is_number() ? q[name].get<long long>() : -1;
}

// Ids and times appear both as JSON numbers and as text, so both forms are accepted. Anything
// else, including the null that callers pass as the default for a missing key, becomes 0.
long long number_of(const json& v) {
  if (v.is_number()) return v.get<long long>();
  if (v.is_string()) return tallywick::text::whole_number(v.get<std::string>()).value_or(0);
  return 0;
}

std::optional<uint32_t> ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ipv4_text(uint32_t ip) {
  // The shift binds tighter than the mask, so each middle term is (ip >> n) & 255.
  return std::to_string(ip >> 24) + "." + std::to_string(ip >> 16 & 255) + "." + std::to_string(ip >> 8 & 255) + "." +
         std::to_string(ip & 255);
}

// An address filter as the server applies it: one address or a CIDR block.
bool within(const std::string& ip, const std::string& filter) {
  const auto slash = filter.find('/');
  if (slash == std::string::npos) return ip == filter;
  const auto net = ipv4(filter.substr(0, slash)), addr = ipv4(ip);
  const auto bits = tallywick::text::whole_number(filter.substr(slash + 1));
  if (!net || !addr || !bits || *bits > 32) return false;
  // For /24 the shift is 8 and the mask 0xFFFFFF00. A /0 is handled apart because shifting a
  // 32-bit value by 32 is undefined.
  const uint32_t mask = *bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits);
  return (*net & mask) == (*addr & mask);
}

// An error carries an empty text as its response. The timestamp is a constant, so equal requests
// give equal bytes.
json error_envelope(int code, const std::string& message) {
  return {{"type", "regular"}, {"response", ""}, {"error_code", code}, {"error_msg", message},
          {"warnings", json::array()}, {"timestamp", 1767225600}};
}

ScReply error_reply(int status, int code, const std::string& message) {
  return {status, error_envelope(code, message).dump()};
}

// The id is compared as text, so rows must hold it as a string. The pointer refers into the
// fixture and is valid only while its repository list is unchanged.
const ScRepository* repository_of(const ScFixture& f, long long id) {
  for (const auto& r : f.repositories)
    if (r.row.value("id", "") == std::to_string(id)) return &r;
  return nullptr;
}

// Unlike repository_of, this accepts an id stored as a number or as text. Null means no such row.
const json* result_row(const ScFixture& f, long long id) {
  for (const auto& r : f.scan_results)
    if (number_of(r.value("id", json())) == id) return &r;
  return nullptr;
}

// The addresses each stored result of a repository holds, by result id.
std::map<long long, const std::vector<std::string>*> held_in(const ScFixture& f, long long repo_id) {
  // Starts from the result rows, so addresses stored under an id that has no row are left out. The
  // map holds pointers into the fixture rather than copies, and must not outlive a change to it.
  std::map<long long, const std::vector<std::string>*> out;
  for (const auto& row : f.scan_results) {
    const long long id = number_of(row.value("id", json()));
    auto held = f.result_addresses.find(id);
    if (result_repo(row) == repo_id && held != f.result_addresses.end()) out[id] = &held->second;
  }
  return out;
}

void set_ip_count(ScRepository& r) {
  // Writes the count where this row's shape keeps it: inside typeFields for the 5.8 form that
  // estate() builds, at the top level otherwise.
  const std::string n = std::to_string(r.ips.size());
  if (r.row.contains("typeFields")) r.row["typeFields"]["ipCount"] = n;
  else r.row["ipCount"] = n;
}

}  // namespace

// ---------------------------------------------------------------- requests and replies

std::string ScRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Empty when the body was not JSON, has no query object, or names a tool that is not text.
std::string ScRequest::tool() const {
  const json& q = query_of(json_body);
  return q.contains("tool") && q["tool"].is_string() ? q["tool"].get<std::string>() : "";
}

std::string ScRequest::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// A filter may name its field by filterName or by id; the first one on "ip" with a text value
// wins. The value can be a single address or a CIDR block, which within() sorts out.
std::string ScRequest::filter_ip() const {
  const json& q = query_of(json_body);
  if (!q.contains("filters") || !q["filters"].is_array()) return "";
  for (const auto& f : q["filters"])
    if (f.is_object() && (f.value("filterName", "") == "ip" || f.value("id", "") == "ip") && f["value"].is_string())
      return f["value"].get<std::string>();
  return "";
}

long long ScRequest::start_offset() const { return offset(json_body, "startOffset"); }
long long ScRequest::end_offset() const { return offset(json_body, "endOffset"); }

// Reads the id from the first entry of the filter's value list: {"id": "repository", "value":
// [{"id": "3"}]} gives 3. The inner id must be text. -1 means no repository filter, and matches no
// repository in repository_of.
long long ScRequest::filter_repo() const {
  const json& q = query_of(json_body);
  if (!q.contains("filters") || !q["filters"].is_array()) return -1;
  for (const auto& f : q["filters"])
    if (f.is_object() && f.value("id", "") == "repository") return std::stoll(f["value"][0]["id"].get<std::string>());
  return -1;
}

// A short form for checking the order of calls: a count on repository 3 reads "count 3", and a
// page of it starting at row 200 reads "page 3 200". The number is the row offset, not the page
// index.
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

// ordered_json keeps keys in the order they are added here, so the dumped text has a fixed key
// order.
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
  // The handler keeps its own copy of the reply, so it can be stored and run for many requests.
  ScReply reply{status, std::move(body), std::move(content_type)};
  return [reply](const httplib::Request&, httplib::Response& res) { send_reply(res, reply); };
}

tallywick::sc::ScCreds creds_for(const std::string& url, bool verify_tls) {
  return tallywick::sc::ScCreds{url, "test-access", "test-secret", verify_tls, ""};
}

// ---------------------------------------------------------------- fixtures

json repo_row(long long id, const std::string& name, long long ip_count, const std::string& type) {
  // Numbers go out as text, ipCount and lastSyncTime included. The count is whatever the caller
  // passes; set_ip_count brings it in line with the actual rows.
  return {{"id", std::to_string(id)}, {"name", name}, {"description", ""}, {"type", type},
          {"ipCount", std::to_string(ip_count)}, {"lastSyncTime", "1767225600"}};
}

json scan_row(long long id, const std::string& name, const std::string& schedule) {
  return {{"id", std::to_string(id)},
          {"name", name},
          {"schedule", {{"id", "7"}, {"type", schedule}, {"repeatRule", "FREQ=DAILY;INTERVAL=1"}}}};
}

json sumip_row(const std::string& ip, long long last_scan, const std::string& dns, const std::string& netbios) {
  // last_scan fills only the unauthenticated time. estate() overwrites lastAuthRun afterwards, and
  // blanks lastUnauthRun when it is 0, since this function would write "0".
  return {{"ip", ip},
          {"dnsName", dns},
          {"netbiosName", netbios},
          {"lastAuthRun", ""},
          {"lastUnauthRun", std::to_string(last_scan)},
          {"score", "0"}};
}

ScFixture& ScFixture::repository(long long id, const std::string& name, std::vector<json> ips) {
  // The row's ipCount comes from repo_row's default, not from the number of addresses given.
  repositories.push_back({repo_row(id, name), std::move(ips)});
  return *this;
}
ScFixture& ScFixture::with_scan_results(json rows) {
  scan_results = std::move(rows);
  return *this;
}
ScFixture& ScFixture::with_result_addresses(long long result_id, std::vector<std::string> ips) {
  // Replaces an earlier list for the same result. Per-result queries read this map directly, but
  // deletions, findings and the figures below also need a row with that id in scan_results,
  // because they go through held_in.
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
  // This is the exact text the X-ApiKey header must equal. While api_key is empty, answer_request
  // skips the check.
  api_key = "accesskey=" + access + "; secretkey=" + secret;
  return *this;
}
ScFixture& ScFixture::with_limited_key(const std::string& access, const std::string& secret, json user) {
  // A second accepted key. It is refused repositories, analysis, ipInfo and every DELETE, and sees
  // its own user record at /rest/currentUser.
  limited_api_key = "accesskey=" + access + "; secretkey=" + secret;
  limited_user = std::move(user);
  return *this;
}

ScFixture ScFixture::probe(json system, json user, const std::string& access, const std::string& secret) {
  // The setters return a reference to the temporary fixture, which is copied into the return value
  // before the temporary ends.
  return ScFixture().with_system(std::move(system)).with_user(std::move(user)).with_key(access, secret);
}

// ---------------------------------------------------------------- an estate

namespace {

// One stored result while the estate is being built. It has no id yet: ids are given out only
// after all results are sorted by finish time.
struct EstateResult {
  std::string name, description, status = "Completed";
  long long finish = 0;
  long long repo = 0;  // repository id
  std::string repo_name;
  long long scan_id = 0;  // 0: an import
  std::string scan_name;
  bool credentialed = false;
  bool timeless = false;  // its hosts get no scan time
  std::vector<uint32_t> ips;
};

json owner_ref(const std::string& username) {
  return {{"id", "3"}, {"username", username}, {"firstname", ""}, {"lastname", ""}};
}

json estate_result_row(long long id, const EstateResult& r, const std::string& shape) {
  const bool failed = r.status == "Error";
  const std::string held = std::to_string(r.ips.size());
  // Every time is derived from the finish: the run starts 1800 seconds before it, and the import
  // runs from 60 to 300 seconds after it. A result without a scan id is labelled as an import.
  json o = {{"id", std::to_string(id)},
            {"name", r.name},
            {"description", r.description},
            {"status", r.status},
            {"importStatus", failed ? "Error" : "Finished"},
            {"importStart", failed ? "0" : std::to_string(r.finish + 60)},
            {"importFinish", failed ? "0" : std::to_string(r.finish + 300)},
            {"startTime", std::to_string(r.finish - 1800)},
            {"finishTime", std::to_string(r.finish)},
            {"totalIPs", held},
            {"scannedIPs", held},
            {"completedIPs", held},
            {"dataFormat", "IPv4"},
            {"downloadAvailable", failed ? "false" : "true"},
            {"running", "false"},
            {"resultType", "active"},
            {"resultSource", r.scan_id ? "internal" : "import"},
            {"repository", {{"id", std::to_string(r.repo)}, {"name", r.repo_name}, {"description", ""}}},
            {"owner", owner_ref("j.miller")},
            {"scan", {{"id", std::to_string(r.scan_id)}, {"name", r.scan_name}, {"description", ""}}}};
  if (failed && shape == "6") {
    // As a 6.x server lists an errored run: progress a list, the scan the number -1, no times.
    o["progress"] = json::array();
    // finishTime is left alone, so code that orders results by finish still has a real time for
    // this run.
    o["importStart"] = "-1";
    o["importFinish"] = "-1";
    o["startTime"] = "-1";
    o["totalIPs"] = "-1";
    o["scan"] = {{"id", -1}, {"name", ""}, {"description", ""}, {"type", ""}};
  }
  return o;
}

// The two arrays are read with the same index and must stay the same length. Repositories beyond
// the fifth are named by number and typed "Local".
const char* const kRepoNames[] = {"Corporate LAN", "DMZ", "Branch Offices", "Datacenter", "Legacy Import"};
const char* const kRepoTypes[] = {"Local", "Local", "Remote", "Local", "Offline"};

}  // namespace

ScFixture ScFixture::estate(const EstateSpec& spec) {
  const long long day = 86400;
  // Without a given time the estate is anchored to today's UTC midnight, so two builds on one day
  // match. A given time may fall within a day, hence the rounding on the next line.
  const long long now = spec.now ? spec.now : static_cast<long long>(std::time(nullptr)) / day * day;
  const long long midnight = now / day * day;
  ScFixture f;
  f.shape = spec.shape;
  f.filters_addresses = true;
  std::vector<EstateResult> results;
  json scans = json::array();
  // Per repository: its addresses in generation order and each one's host number.
  std::vector<std::vector<uint32_t>> hosts(static_cast<std::size_t>(spec.repos));
  // Both vectors are indexed by repository id minus one. The host number is kept apart from the
  // address because names are derived from it.
  std::vector<std::map<uint32_t, long long>> host_no(static_cast<std::size_t>(spec.repos));
  std::vector<std::string> names;
  for (int k = 0; k < spec.repos; ++k) {
    const long long id = k + 1;
    char site[16];
    std::snprintf(site, sizeof site, "Site %02d", k + 1);
    const std::string name = k < 5 ? kRepoNames[k] : site;
    names.push_back(name);
    // A size given for this position wins; repositories past the end of the list get the common
    // host count.
    const long long n = k < static_cast<int>(spec.sizes.size()) ? spec.sizes[k] : spec.hosts;
    auto& ips = hosts[k];
    for (long long i = 0; i < n; ++i) {
      // Addresses read 10.<id>.<i / 200>.<i % 200 + 1>, so the last octet runs from 1 to 200. Host
      // 450 of repository 2 is 10.2.2.51. The layout holds for ids up to 255 and up to 51200
      // hosts.
      const uint32_t ip = 10u << 24 | static_cast<uint32_t>(id) << 16 | static_cast<uint32_t>(i / 200) << 8 |
                          static_cast<uint32_t>(i % 200 + 1);
      ips.push_back(ip);
      host_no[k][ip] = i;
    }
    // The hosts from `from` to `to` per cent of the repository.
    auto band = [&](long long from, long long to) {
      std::vector<uint32_t> out;
      // The upper bound is exclusive and both bounds round down the same way, so neighbouring
      // bands neither overlap nor leave a gap. With 300 hosts, 85 to 92 per cent is hosts 255 to
      // 275. In a small repository a narrow band can be empty.
      for (long long i = n * from / 100; i < n * to / 100; ++i) out.push_back(ips[i]);
      return out;
    };
    // Duplicates are not removed, so callers pass bands that do not overlap.
    auto join = [](std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    // Each repository takes four scan ids: 1 to 4 for the first, 5 to 8 for the second. The
    // retired id gets no row in `scans`, so its result refers to a scan that is no longer defined.
    const long long nightly = 4 * k + 1, audit = 4 * k + 2, sweep = 4 * k + 3, retired = 4 * k + 4;
    // Four weekly samples, one to 22 days old. The newest holds 0 to 70 per cent; the older ones
    // hold 0 to 60 plus a band of their own: 70 to 75, 75 to 80 and 80 to 85. Deleting one older
    // run therefore frees exactly its own band.
    for (int run = 0; run < 4; ++run)
      results.push_back({"Nightly " + name, "", "Completed", midnight - (1 + 7 * run) * day + 2 * 3600, id, name,
                         nightly, "Nightly " + name, false, false,
                         run == 0 ? band(0, 70) : join(band(0, 60), band(65 + 5 * run, 70 + 5 * run))});
    // The audits cover hosts the nightly runs also hold, so deleting them frees nothing by itself.
    // They are the only source of authenticated times.
    for (int run = 0; run < 2; ++run)
      results.push_back({"Credentialed Audit - " + name, "", "Completed", midnight - (3 + 14 * run) * day + 4 * 3600, id,
                         name, audit, "Credentialed Audit - " + name, true, false, band(0, 30)});
    // The band from 85 to 92 per cent is held by this old sweep alone, while its first 5 per cent
    // is shared with other results.
    results.push_back({"Discovery Sweep - " + name, "A one-off sweep", "Completed", midnight - (200 + k) * day, id, name,
                       sweep, "Discovery Sweep - " + name, false, false, join(band(0, 5), band(85, 92))});
    // Likewise the sole holder of 92 to 95 per cent.
    results.push_back({"Retired Scan - " + name, "", "Completed", midnight - (45 + k) * day, id, name, retired,
                       "Retired Scan - " + name, false, false, join(band(0, 5), band(92, 95))});
    // The last 5 per cent is known only from this import. Being timeless, it leaves those hosts
    // with neither an authenticated nor an unauthenticated time.
    results.push_back({"Passive Asset Import - " + name, "", "Completed", midnight - 10 * day + 3600, id, name, 0, "",
                       false, true, band(95, 100)});
    for (long long def : {nightly, audit, sweep}) {
      json row = scan_row(def, def == nightly ? "Nightly " + name
                               : def == audit ? "Credentialed Audit - " + name
                                              : "Discovery Sweep - " + name);
      row["repository"] = {{"id", std::to_string(id)}, {"name", name}};
      scans.push_back(row);
    }
  }
  // Continues after the four ids taken per repository: with two repositories the next scan is 9.
  long long next_scan = 4LL * spec.repos + 1;
  if (spec.repos > 0) {
    // An errored run that holds no addresses. It uses next_scan before the scan row below
    // increments it, so the result and its scan share one id.
    results.push_back({"Ad-hoc Web App Scan", "", "Error", midnight - 6 * day, 1, names[0], next_scan,
                       "Ad-hoc Web App Scan", false, false, {}});
    json row = scan_row(next_scan++, "Ad-hoc Web App Scan", "now");
    row["repository"] = {{"id", "1"}, {"name", names[0]}};
    scans.push_back(row);
  }
  if (spec.recent_imports && spec.repos > 0) {
    // Taken once, before either import adds hosts, so both calls size themselves by the original
    // repository.
    const long long n = static_cast<long long>(hosts[0].size());
    // Adds a result made of `old` addresses the first repository already has and `fresh` new ones.
    // The known ones stop at n, so a tiny repository is not read past its end.
    auto recent = [&](EstateResult r, uint32_t first, long long fresh, long long old) {
      for (long long i = 0; i < old && i < n; ++i) r.ips.push_back(hosts[0][i]);
      for (long long i = 0; i < fresh; ++i) {
        const uint32_t ip = first + static_cast<uint32_t>(i) * 3;
        r.ips.push_back(ip);
        // Numbers from 100000 up mark these hosts as nameless further down. The map's size is read
        // before the entry is added and grows each time, so the numbers differ.
        host_no[0][ip] = 100000 + static_cast<long long>(host_no[0].size());
        hosts[0].push_back(ip);
      }
      results.push_back(std::move(r));
    };
    recent({"Asset Import - CMDB export", "Imported by hand from the CMDB", "Completed", midnight - 4 * day + 10 * 3600, 1,
            names[0], 0, "", false, false, {}},
           10u << 24 | 249u << 16 | 1u, std::max(10LL, n / 40), std::max(5LL, n / 60));
    const std::string typo = "Discovery Sweep 10.250.0.0/16 (typo)";
    // The minimums matter for small estates: with 300 hosts this import brings 200 fresh
    // addresses, because half would be only 150, and 6 known ones.
    recent({typo, "Meant 10.250.0.0/24", "Completed", midnight - 2 * day + 14 * 3600, 1, names[0], next_scan, typo, false,
            false, {}},
           10u << 24 | 250u << 16 | 1u, std::max(200LL, n / 2), std::max(5LL, n / 50));
    json row = scan_row(next_scan++, typo);
    row["repository"] = {{"id", "1"}, {"name", names[0]}};
    scans.push_back(row);
  }
  // Ids follow the finish times across the server.
  std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.finish < b.finish; });
  f.scan_results = json::array();
  // Per repository and address: the latest unauthenticated and authenticated sighting.
  std::vector<std::map<uint32_t, std::pair<long long, long long>>> seen(static_cast<std::size_t>(spec.repos));
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    const long long id = static_cast<long long>(i) + 1;
    f.scan_results.push_back(estate_result_row(id, r, spec.shape));
    // The entry is created even when the run held nothing, so a query for the errored result
    // returns zero rows rather than "not found".
    auto& held = f.result_addresses[id];
    for (uint32_t ip : r.ips) {
      held.push_back(ipv4_text(ip));
      // Creating the entry is what marks the address as seen, even when a timeless import leaves
      // both times at 0. The pair is unauthenticated first, authenticated second.
      auto& s = seen[r.repo - 1][ip];
      const long long t = r.timeless ? 0 : r.finish;
      (r.credentialed ? s.second : s.first) = std::max(r.credentialed ? s.second : s.first, t);
    }
    std::sort(held.begin(), held.end(), [](const std::string& a, const std::string& b) { return *ipv4(a) < *ipv4(b); });
  }
  f.scans = scans;
  long long total = 0;
  for (int k = 0; k < spec.repos; ++k) {
    // The second repository does not follow its rows: its reported ipCount stays "0" however many
    // addresses it holds, before and after deletions. This gives tests a repository whose own
    // count disagrees with the analysis data.
    ScRepository repo{repo_row(k + 1, names[k], 0, k < 5 ? kRepoTypes[k] : "Local"), {}, k != 1};
    for (uint32_t ip : hosts[k]) {
      auto s = seen[k].find(ip);
      // A row exists only for an address that some stored result holds; delete_result keeps to the
      // same rule.
      if (s == seen[k].end()) continue;
      // A host whose number ends in 1 takes the name of the one before it, so two addresses share
      // a name: hosts 10 and 11 are both h1-10 in the first repository.
      const long long no = host_no[k][ip], name_no = no % 10 == 1 ? no - 1 : no;
      const std::string host = "h" + std::to_string(k + 1) + "-" + std::to_string(name_no);
      // Hosts 5, 18, 31 and so on have no name at all, and hosts 3, 10, 17 and so on have only a
      // NetBIOS name. Host 10 therefore shares just its NetBIOS name with host 11, which also has
      // a DNS name.
      const bool unnamed = no % 13 == 5 || no >= 100000, netbios_only = no % 7 == 3;
      json row = sumip_row(ipv4_text(ip), s->second.first, unnamed || netbios_only ? "" : host + ".corp.example",
                           unnamed ? "" : "CORP\\" + host);
      if (s->second.first == 0) row["lastUnauthRun"] = "";
      row["lastAuthRun"] = s->second.second ? std::to_string(s->second.second) : "";
      repo.ips.push_back(std::move(row));
    }
    // The server hands rows out newest first (the client asks for lastUnauthRun, descending).
    std::stable_sort(repo.ips.begin(), repo.ips.end(), [](const json& a, const json& b) {
      return number_of(a["lastUnauthRun"]) > number_of(b["lastUnauthRun"]);
    });
    total += static_cast<long long>(repo.ips.size());
    // The count has to be set before the 5.8 step below, which moves it into typeFields and
    // removes the top-level key.
    if (repo.count_follows) set_ip_count(repo);
    if (spec.shape == "5.8") {
      repo.row["typeFields"] = {{"ipRange", "0.0.0.0/0"}, {"ipCount", repo.row["ipCount"]}, {"runningNessus", "false"}};
      repo.row.erase("ipCount");
    }
    f.repositories.push_back(std::move(repo));
  }
  // By default the licence is 85 per cent of the addresses, rounded down to a hundred and at least
  // 100. A total of 600 gives 510, then 500, so an estate of that size is over its licence.
  const long long licensed = spec.licensed_ips ? spec.licensed_ips : std::max(100LL, total * 85 / 100 / 100 * 100);
  f.system = {{"ACAS", "false"}, {"PasswordComplexity", "false"}, {"buildID", "202312051624"},
              {"licenseStatus", "Valid"}, {"licenseMode", "IP"}, {"serverClassification", "None"},
              {"version", spec.shape == "5.8" ? "5.8.0" : "6.2.1"}};
  // In the 5.8 shape these figures are missing from /rest/system and can be read only from
  // /rest/status.
  if (spec.shape != "5.8") {
    f.system["activeIPs"] = std::to_string(total);
    f.system["licensedIPs"] = std::to_string(licensed);
  }
  f.status = {{"jobd", "Running"}, {"licenseStatus", "Valid"}, {"licensedIPs", std::to_string(licensed)}};
  if (spec.shape == "6") f.status["activeIPs"] = total;  // a JSON number beside the texts
  else f.status["activeIPs"] = std::to_string(total);
  f.current_user = {{"id", "3"}, {"username", "sc.operator"}, {"firstname", "Sam"}, {"lastname", "Operator"},
                    {"role", {{"id", "2"}, {"name", "Security Manager"}}}};
  f.api_key = std::string("accesskey=") + kSimAccessKey + "; secretkey=" + kSimSecretKey;
  return f;
}

// ---------------------------------------------------------------- figures from a fixture

long long counted_ips(const ScFixture& f) {
  // Counts the rows themselves, so it is right even for a repository whose reported ipCount does
  // not follow them.
  long long n = 0;
  for (const auto& r : f.repositories) n += static_cast<long long>(r.ips.size());
  return n;
}

long long result_repo(const json& row) {
  if (!row.is_object() || !row.contains("repository") || !row["repository"].is_object()) return -1;
  // A missing, unreadable, zero or negative id ends up as -1, which callers can treat as belonging
  // to no repository.
  const long long id = number_of(row["repository"].value("id", json()));
  return id > 0 ? id : -1;
}

// An address is freed only when every result holding it is chosen. If results 3 and 7 hold it,
// choosing 3 frees nothing and choosing both frees one. The same address in two repositories is
// judged separately in each. The figure matches the rows delete_result drops when the chosen ids
// are deleted one after another.
long long freed_by(const ScFixture& f, const std::vector<long long>& ids) {
  const std::set<long long> chosen(ids.begin(), ids.end());
  long long freed = 0;
  for (const auto& repo : f.repositories) {
    const long long repo_id = number_of(repo.row.value("id", json()));
    // Per address: how many stored results hold it, and how many of them are chosen.
    std::map<std::string, std::pair<int, int>> holders;
    for (const auto& [id, held] : held_in(f, repo_id))
      for (const auto& ip : *held) {
        ++holders[ip].first;
        if (chosen.count(id)) ++holders[ip].second;
      }
    for (const auto& row : repo.ips) {
      auto h = holders.find(row.value("ip", ""));
      // A row that no stored result holds is not counted, since no deletion would remove it.
      if (h != holders.end() && h->second.first > 0 && h->second.first == h->second.second) ++freed;
    }
  }
  return freed;
}

// For each result, counts the addresses it holds that are still in the repository, and how many of
// those no earlier result held. Only results still stored are compared, so deleting an early one
// can turn later sightings into fresh ones.
std::map<long long, Arrival> arrivals_of(const ScFixture& f) {
  std::map<long long, Arrival> out;
  for (const auto& repo : f.repositories) {
    const long long repo_id = number_of(repo.row.value("id", json()));
    std::set<std::string> present;
    for (const auto& row : repo.ips) present.insert(row.value("ip", ""));
    const auto held = held_in(f, repo_id);
    for (const auto& [id, ips] : held) {
      // result_row cannot return null here, because held_in lists only ids that have a row.
      const long long finish = number_of(result_row(f, id)->value("finishTime", json()));
      std::set<std::string> before;
      for (const auto& [other, other_ips] : held)
        if (number_of(result_row(f, other)->value("finishTime", json())) < finish)
          before.insert(other_ips->begin(), other_ips->end());
      Arrival a;
      for (const auto& ip : *ips) {
        if (!present.count(ip)) continue;
        ++a.held;
        if (!before.count(ip)) ++a.fresh;
      }
      out[id] = a;
    }
  }
  return out;
}

const TlsFiles& self_signed_cert() {
  // Made once per process, on first use, and shared by the servers that ask for it. If openssl
  // fails, the exception leaves the static unset and the next call tries again.
  static const TlsFiles files = [] {
    TlsFiles f;
    f.dir = make_temp_dir("tw-tls-");
    f.cert = f.dir / "cert.pem";
    f.key = f.dir / "key.pem";
    // -nodes leaves the key without a passphrase so the server can load it unattended. The IP
    // entry in subjectAltName is what lets a verifying client accept a URL with 127.0.0.1.
    auto r = run("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f.key.string(), "-out",
                                      f.cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                      "subjectAltName=IP:127.0.0.1"});
    if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
    return f;
  }();
  return files;
}

namespace {

// Drops a stored result as the server does: the result, and from its
// repository every address no other stored result there still holds.
ScReply delete_result(ScFixture& f, long long id) {
  // A second delete of the same result is a 404, whereas an id that was never known is answered
  // below with success and changes nothing.
  if (f.deleted_results.count(id)) return error_reply(404, 147, "Scan Result #" + std::to_string(id) + " not found");
  auto row = std::find_if(f.scan_results.begin(), f.scan_results.end(),
                          [&](const json& r) { return number_of(r.value("id", json())) == id; });
  auto held = f.result_addresses.find(id);
  if (row == f.scan_results.end() && held == f.result_addresses.end()) return sc_ok("");
  // Read the repository before the row is erased. The row must then go before held_in runs, or the
  // result would count as a holder of its own addresses.
  const long long repo_id = row == f.scan_results.end() ? -1 : result_repo(*row);
  if (row != f.scan_results.end()) f.scan_results.erase(row);
  if (held != f.result_addresses.end()) {
    // Moved out first, because erasing the map entry destroys the list.
    const std::vector<std::string> gone_with_it = std::move(held->second);
    f.result_addresses.erase(held);
    std::set<std::string> kept;
    for (const auto& [other, ips] : held_in(f, repo_id)) kept.insert(ips->begin(), ips->end());
    for (auto& repo : f.repositories) {
      if (number_of(repo.row.value("id", json())) != repo_id) continue;
      const std::set<std::string> dropped(gone_with_it.begin(), gone_with_it.end());
      // An address goes only if this result held it and no remaining one does. Rows that no result
      // ever held stay.
      std::erase_if(repo.ips, [&](const json& r) {
        const std::string ip = r.value("ip", "");
        return dropped.count(ip) && !kept.count(ip);
      });
      // A repository whose count does not follow keeps its old figure after the deletion.
      if (repo.count_follows) set_ip_count(repo);
    }
  }
  f.deleted_results.insert(id);
  return sc_ok("");
}

// The stored results of a repository that hold an address, newest first.
std::vector<const json*> results_holding(const ScFixture& f, long long repo_id, const std::string& ip) {
  std::vector<const json*> out;
  for (const auto& [id, ips] : held_in(f, repo_id))
    if (std::find(ips->begin(), ips->end(), ip) != ips->end()) out.push_back(result_row(f, id));
  // Results with equal finish times stay in id order, since held_in walks a sorted map.
  std::stable_sort(out.begin(), out.end(), [](const json* a, const json* b) {
    return number_of(a->value("finishTime", json())) > number_of(b->value("finishTime", json()));
  });
  return out;
}

ScReply ip_info_reply(const ScFixture& f, const ScRequest& call) {
  const std::string ip = call.param("ip");
  // A missing or unreadable id becomes -1, which finds no repository and ends in the 404 below.
  const long long repo_id = tallywick::text::whole_number(call.param("repositoryIDs")).value_or(-1);
  const ScRepository* repo = repository_of(f, repo_id);
  const json* row = nullptr;
  for (std::size_t i = 0; repo && i < repo->ips.size() && !row; ++i)
    if (repo->ips[i].value("ip", "") == ip) row = &repo->ips[i];
  if (!row) return error_reply(404, 147, "IP " + ip + " not found");
  const long long auth = number_of((*row)["lastAuthRun"]), unauth = number_of((*row)["lastUnauthRun"]);
  long long first = 0;
  // The list runs newest first and each pass overwrites the value, so what remains is the oldest
  // finish time.
  for (const json* r : results_holding(f, repo_id, ip)) first = number_of(r->value("finishTime", json()));
  json info = {{"ip", ip},
               {"repositories", json::array({{{"id", std::to_string(repo_id)}, {"name", repo->row.value("name", "")}}})},
               {"dnsName", row->value("dnsName", "")},
               {"netbiosName", row->value("netbiosName", "")},
               {"macAddress", ""},
               {"os", ""},
               {"osCPE", ""},
               {"lastAuthRun", (*row)["lastAuthRun"]},
               {"lastUnauthRun", (*row)["lastUnauthRun"]}};
  // The later of the two times, or an empty text when the host has neither, as with one known only
  // from a timeless import.
  const std::string last = std::max(auth, unauth) ? std::to_string(std::max(auth, unauth)) : "";
  // The 5.8 shape has a single lastScan. Other shapes have lastSeen and firstSeen, and firstSeen
  // is left empty whenever lastSeen is.
  if (f.shape == "5.8") {
    info["lastScan"] = last;
  } else {
    info["lastSeen"] = last;
    info["firstSeen"] = last.empty() ? "" : std::to_string(first);
  }
  return sc_ok(info);
}

// One finding per stored result of the filtered repository that holds the address.
ScReply findings_reply(const ScFixture& f, const ScRequest& call) {
  const long long repo_id = call.filter_repo();
  const ScRepository* repo = repository_of(f, repo_id);
  json list = json::array();
  for (const json* r : results_holding(f, repo_id, call.filter_ip())) {
    const std::string id = r->value("id", ""), finish = r->value("finishTime", "");
    // The plugin id encodes the result: result 12 gives "10012", so a test can tell which result a
    // finding came from even in the 5.8 shape, which has no scanID.
    json finding = {{"pluginID", std::to_string(10000 + number_of(r->value("id", json())))},
                    {"pluginName", "Seen by " + r->value("name", "")},
                    {"severity", {{"id", "0"}, {"name", "Info"}, {"description", "Informative"}}},
                    {"port", "0"},
                    {"protocol", "TCP"},
                    {"firstSeen", finish},
                    {"lastSeen", finish},
                    {"repository", {{"id", std::to_string(repo_id)}, {"name", repo ? repo->row.value("name", "") : ""}}},
                    {"synopsis", "The host answered."}};
    if (f.shape != "5.8") finding["scanID"] = id;
    list.push_back(std::move(finding));
  }
  const long long total = static_cast<long long>(list.size());
  json results = json::array();
  // The end offset is exclusive. totalRecords is the full number before paging and goes out as
  // text, while returnedRecords is a number.
  for (long long i = std::max(0LL, call.start_offset()); i < call.end_offset() && i < total; ++i) results.push_back(list[i]);
  return sc_ok({{"totalRecords", std::to_string(total)}, {"returnedRecords", results.size()}, {"results", results}});
}

}  // namespace

// ---------------------------------------------------------------- the server

ScStandin::ScStandin(ScFixture fixture, const TlsFiles* tls) : fixture_(std::move(fixture)) { start(tls); }

ScStandin::ScStandin(Handler every, const TlsFiles* tls) {
  // Registered before start(), so no request can arrive ahead of the catch-all. Routes added later
  // still take precedence over it.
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
    // With SO_REUSEPORT, two servers could share a port and take each other's connections.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // An idle kept-alive connection occupies a worker thread; one second keeps that short.
  svr_->set_keep_alive_timeout(1);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { this->serve(req, res); };
  // These five methods lead to one function, so the request log and key check apply to them alike.
  // Paths are told apart later, in answer_request.
  svr_->Get(".*", serve);
  svr_->Post(".*", serve);
  svr_->Put(".*", serve);
  svr_->Delete(".*", serve);
  svr_->Patch(".*", serve);
  // Binding happens on this thread, so the port is known, and a failure can be thrown, before the
  // listener thread exists.
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stand-in server could not bind");
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  wait_for_port(port_);
  // stop() does nothing before the loop runs, so wait for it.
  wait_until_running(*svr_);
}

ScStandin::~ScStandin() {
  // The listener thread uses this object, so it has to end before the members are destroyed.
  svr_->stop();
  if (thread_.joinable()) thread_.join();
}

void ScStandin::answer(const std::string& method, const std::string& path, ScReply reply) {
  // Takes no lock itself, because answer_raw does and the mutex is not recursive.
  answer_raw(method, path, [reply](const httplib::Request&, httplib::Response& res) { send_reply(res, reply); });
}

void ScStandin::answer(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard<std::mutex> lk(mu_);
  // The path is a regular expression that has to match the whole request path. A route carries
  // either an answer or a raw handler, and answer_request picks by which is set.
  routes_.push_back({method, std::regex(path), nullptr, std::move(answer)});
}

void ScStandin::answer_raw(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lk(mu_);
  routes_.push_back({method, std::regex(path), std::move(handler), nullptr});
}

void ScStandin::fail_page(long long repo_id, long long page, ScReply reply) {
  std::lock_guard<std::mutex> lk(mu_);
  // A page is the start offset divided by the page size, counted from 0: with pages of 100 rows,
  // page 2 is the one starting at row 200. Count queries are not affected.
  failing_pages_[repo_id][page] = std::move(reply);
}

void ScStandin::fail_count(long long repo_id, ScReply reply) {
  std::lock_guard<std::mutex> lk(mu_);
  failing_counts_[repo_id] = std::move(reply);
}

void ScStandin::fail_result(long long result_id, std::optional<ScReply> reply) {
  std::lock_guard<std::mutex> lk(mu_);
  // Applies to per-result queries and takes precedence over the stored addresses, even for an id
  // that does not exist.
  failing_results_[result_id] =
      reply ? *reply : error_reply(500, 1, "Query of scan result " + std::to_string(result_id) + " failed");
}

void ScStandin::change(const std::function<void(ScFixture&)>& edit) {
  std::lock_guard<std::mutex> lk(mu_);
  // The edit runs with the mutex held, so it must not call back into methods of this object that
  // lock, such as fixture() or requests().
  edit(fixture_);
}

ScFixture ScStandin::fixture() const {
  std::lock_guard<std::mutex> lk(mu_);
  // A copy, so a test can compute figures from it while the server goes on changing its own.
  return fixture_;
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

bool ScStandin::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(mu_);
  // Counts everything logged since the last forget_requests(), not just what arrives during the
  // wait. Returns false if the limit passes first.
  return arrived_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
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
    // set_header adds a header rather than replacing it, so the old one is removed to avoid
    // sending two.
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", "application/json;charset=UTF-8");
  }
}

void ScStandin::answer_request(const httplib::Request& req, httplib::Response& res) {
  ScRequest call{req.method, req.path, req.target, req.body, nullptr, req.headers, req.remote_port, req.params};
  // Parsing without exceptions marks a bad body as discarded, which the next line turns into null.
  // Later code then sees the same thing for an empty body and for one that is not JSON.
  if (!req.body.empty()) call.json_body = json::parse(req.body, nullptr, false);
  if (call.json_body.is_discarded()) call.json_body = nullptr;
  const Route* route = nullptr;
  std::string required_key, limited_key;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Logged before the delay and the key check, so waiting tests wake as soon as a request
    // arrives and refused requests are counted too.
    requests_.push_back(call);
    arrived_.notify_all();
    required_key = fixture_.api_key;
    limited_key = fixture_.limited_api_key;
    // Routes are only ever added, so the one found stays in place while it answers.
    for (auto it = routes_.rbegin(); it != routes_.rend() && !route; ++it)
      if ((it->method == "*" || it->method == req.method) && std::regex_match(req.path, it->path)) route = &*it;
  }
  // Slept without the mutex, so other requests are logged and answered meanwhile.
  if (const long long ms = delay_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const std::string key = req.get_header_value("X-ApiKey");
  // The check for an empty limited key keeps a request without any key from passing as the limited
  // user.
  const bool limited = !limited_key.empty() && key == limited_key;
  if (!required_key.empty() && key != required_key && !limited)
    return send_reply(res, {401, R"({"error_code": 74, "error_msg": "Invalid login"})"});
  // This comes before the routes, so an answer a test registers for these paths is not reached
  // with the limited key.
  if (limited && (req.path == "/rest/repository" || req.path == "/rest/analysis" || req.path == "/rest/ipInfo" ||
                  req.method == "DELETE"))
    return send_reply(res, error_reply(403, 146, "You do not have permission to perform this action"));
  // An Answer gets the parsed request and returns a reply; a raw handler writes to the response
  // itself. Neither runs under the mutex, so both may call this object's locking methods.
  if (route && route->answer) return send_reply(res, route->answer(call));
  if (route) return route->raw(req, res);
  if (limited && req.path == "/rest/currentUser") {
    std::lock_guard<std::mutex> lk(mu_);
    return send_reply(res, sc_ok(fixture_.limited_user));
  }
  if (!from_fixture(call, res)) send_reply(res, {404, "unexpected"});
}

bool ScStandin::from_fixture(const ScRequest& call, httplib::Response& res) {
  ScReply reply;
  {
    // Held while the reply is built, because helpers return pointers into the fixture and a
    // deletion changes it.
    std::lock_guard<std::mutex> lk(mu_);
    ScFixture& f = fixture_;
    static const std::regex kDelete(R"(/rest/scanResult/(\d+))");
    std::smatch deleting;
    // The method and path are tested first because value() throws on a body that is not an object,
    // such as the null of a GET.
    const bool individual = call.method == "POST" && call.path == "/rest/analysis" &&
                            call.json_body.value("sourceType", "") == "individual";
    // A 6.x server reads the result's id only inside the query; without it there it
    // answers with the cumulative data.
    const json& named = f.shape == "6" ? query_of(call.json_body) : call.json_body;
    if (call.method == "GET" && call.path == "/rest/repository") {
      json list = json::array();
      for (const auto& r : f.repositories) list.push_back(r.row);
      reply = sc_ok(list);
    } else if (individual && named.contains("scanID")) {
      const json& scan_id = named["scanID"];
      // The id may be a number or text; any other type is read as empty text. An id that cannot be
      // read is shown as "?" in the error below.
      const auto id = scan_id.is_number() ? std::optional<long long>(scan_id.get<long long>())
                                          : tallywick::text::whole_number(scan_id.is_string() ? scan_id.get<std::string>() : "");
      auto held = id ? f.result_addresses.find(*id) : f.result_addresses.end();
      auto failing = id ? failing_results_.find(*id) : failing_results_.end();
      if (failing != failing_results_.end()) {
        reply = failing->second;
      } else if (held == f.result_addresses.end()) {
        reply = error_reply(404, 147, "Scan Result #" + (id ? std::to_string(*id) : std::string("?")) + " not found");
      } else {
        const long long total = static_cast<long long>(held->second.size());
        json results = json::array();
        // Only the address is returned for each row, without names or times, within the same
        // exclusive end offset as the other pages.
        for (long long i = std::max(0LL, call.start_offset()); i < call.end_offset() && i < total; ++i)
          results.push_back({{"ip", held->second[static_cast<std::size_t>(i)]}});
        reply = sc_ok({{"totalRecords", std::to_string(total)}, {"returnedRecords", results.size()}, {"results", results}});
      }
    } else if (call.method == "GET" && call.path == "/rest/scan") {
      reply = sc_ok({{"usable", f.scans}, {"manageable", f.scans}});
    } else if (call.method == "POST" && call.path == "/rest/analysis" && call.is_findings()) {
      reply = findings_reply(f, call);
    } else if (call.method == "POST" && call.path == "/rest/analysis") {
      long long repo_id = call.filter_repo();
      long long start = call.start_offset(), end = call.end_offset();
      // Null for an unknown repository or a query without that filter; the reply is then a success
      // with zero rows, not an error.
      const ScRepository* repo = repository_of(f, repo_id);
      // The page size, used to turn the start offset into a page index: 200 to 300 is size 100,
      // page 2. Testing size > 0 first avoids dividing by zero.
      long long size = end - start;
      auto failing = failing_pages_.find(repo_id);
      auto failing_count = failing_counts_.find(repo_id);
      if (call.is_count() && failing_count != failing_counts_.end()) {
        reply = failing_count->second;
      } else if (!call.is_count() && failing != failing_pages_.end() && size > 0 && failing->second.count(start / size)) {
        reply = failing->second.at(start / size);
      } else {
        // When the fixture does not filter addresses, an ip filter in the query is ignored and all
        // rows of the repository are returned.
        const std::string only = f.filters_addresses ? call.filter_ip() : "";
        std::vector<const json*> rows;
        for (std::size_t i = 0; repo && i < repo->ips.size(); ++i)
          if (only.empty() || within(repo->ips[i].value("ip", ""), only)) rows.push_back(&repo->ips[i]);
        json results = json::array();
        // Counted after the filter but before paging, so a client can tell from any page how many
        // rows there are in all.
        long long total = static_cast<long long>(rows.size());
        for (long long i = std::max(0LL, start); i < end && i < total; ++i) results.push_back(*rows[i]);
        reply = sc_ok({{"totalRecords", std::to_string(total)}, {"returnedRecords", results.size()}, {"results", results}});
      }
    } else if (call.method == "GET" && call.path == "/rest/scanResult") {
      reply = sc_ok({{"usable", f.scan_results}, {"manageable", json::array()}});
    } else if (call.method == "DELETE" && std::regex_match(call.path, deleting, kDelete)) {
      reply = delete_result(f, std::stoll(deleting[1].str()));
    } else if (call.method == "GET" && call.path == "/rest/ipInfo") {
      reply = ip_info_reply(f, call);
    } else if (call.method == "GET" && call.path == "/rest/zone") {
      reply = sc_ok(f.zones);
    } else if (call.method == "GET" && call.path == "/rest/system") {
      reply = sc_ok(f.system);
    } else if (call.method == "GET" && call.path == "/rest/status") {
      reply = sc_ok(f.status);
    } else if (call.method == "GET" && call.path == "/rest/currentUser") {
      reply = sc_ok(f.current_user);
    } else {
      // Nothing has been written to the response yet, so the caller is free to send its 404.
      return false;
    }
  }
  // Sent after the mutex is released, so a reply with a delay does not hold up other requests.
  send_reply(res, reply);
  return true;
}

}  // namespace twtest
