#include "tallywick/sc/client.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "tallywick/json_text.h"
#include "tallywick/secret_scrub.h"
#include "tallywick/sc/convert.h"
#include "tallywick/sc/curl_session.h"
#include "tallywick/sc/license_counts.h"
#include "tallywick/sc/page_fetcher.h"
#include "tallywick/sc/reply_json.h"
#include "tallywick/sc/sumip_page.h"
#include "tallywick/text.h"

namespace tallywick::sc {

using namespace conv;

namespace {

constexpr const char* kText401 =
    "401 Unauthorized \u2014 API key invalid or user lacks permission. Check Access Key + Secret Key "
    "in Settings.";
constexpr const char* kText403 =
    "403 Forbidden \u2014 your SC user account doesn't have the required permission for this "
    "operation. For Repos overview you need 'Repositories - View'; for IP enumeration you need "
    "'Repository - View Vulnerabilities'.";
constexpr std::size_t kPreviewChars = 300;
// The parser quotes the token it stopped in, which can be a whole long string.
constexpr std::size_t kParserMessageChars = 300;
constexpr std::size_t kSynopsisChars = 200;

constexpr const char* kRepoFields = "id,name,description,type,ipCount,lastSyncTime";
constexpr const char* kScanResultFields =
    "id,name,description,status,startTime,finishTime,scannedIPs,importStart,importFinish,"
    "repository,owner,scan";
constexpr const char* kScanFields = "id,name,schedule";
constexpr const char* kZoneFields = "id,name,description,ipList,scanners";

// The filter object shared by the analysis queries; the id goes out as text.
ordered_json filter(const char* name, ordered_json value) {
  ordered_json f = ordered_json::object();
  f["id"] = name;
  f["filterName"] = name;
  f["operator"] = "=";
  f["type"] = "vuln";
  f["isPredefined"] = true;
  f["value"] = std::move(value);
  return f;
}

ordered_json repository_filter(long long repo_id) {
  ordered_json id = ordered_json::object();
  id["id"] = std::to_string(repo_id);
  return filter("repository", ordered_json::array({id}));
}

ordered_json sumip_query(long long repo_id, long long start, long long end) {
  ordered_json q = ordered_json::object();
  q["tool"] = "sumip";
  q["type"] = "vuln";
  q["startOffset"] = start;
  q["endOffset"] = end;
  q["filters"] = ordered_json::array({repository_filter(repo_id)});
  return q;
}

ordered_json analysis_body(const char* sort_field, ordered_json query) {
  ordered_json b = ordered_json::object();
  b["type"] = "vuln";
  b["sourceType"] = "cumulative";
  if (sort_field) {
    b["sortField"] = sort_field;
    b["sortDir"] = "DESC";
  }
  b["query"] = std::move(query);
  return b;
}

// One page of what a stored scan result holds: the "individual" source
// names the result; no filter, no sort. The result and view go both at the
// top and inside `query`: a 6.x server reads them only inside and, finding
// them only at the top, answers with the cumulative data without an error.
ordered_json scan_result_body(long long scan_result_id, long long start, long long end) {
  const std::string id = std::to_string(scan_result_id);
  ordered_json q = ordered_json::object();
  q["tool"] = "sumip";
  q["type"] = "vuln";
  q["scanID"] = id;
  q["view"] = "all";
  q["startOffset"] = start;
  q["endOffset"] = end;
  q["filters"] = ordered_json::array();
  ordered_json b = ordered_json::object();
  b["type"] = "vuln";
  b["sourceType"] = "individual";
  b["scanID"] = id;
  b["view"] = "all";
  b["query"] = std::move(q);
  return b;
}

// The larger of the three sighting times; 0 for none.
long long latest(const ordered_json& row, std::initializer_list<const char*> keys) {
  long long best = 0;
  bool first = true;
  for (const char* k : keys) {
    long long v = _to_int(member(row, k));
    if (first || v > best) best = v;
    first = false;
  }
  return best;
}

// `osCPE`, else `os`, as text with empty giving empty.
std::string os_text(const ordered_json& rec) {
  ordered_json v = either(member(rec, "osCPE"), member(rec, "os"));
  return text_empty_empty(&v);
}

IpRow make_ip_row(const ordered_json& row, long long repo_id) {
  IpRow r;
  r.ip = text_absent_empty(member(row, "ip"));
  r.repository_id = repo_id;
  r.netbios = text_empty_empty(member(row, "netbiosName"));
  r.dns = text_empty_empty(member(row, "dnsName"));
  r.macAddress = text_empty_empty(member(row, "macAddress"));
  r.os = os_text(row);
  r.last_seen = latest(row, {"lastAuthRun", "lastUnauthRun", "lastSeen"});
  r.score = _to_int(member(row, "score"));
  r.severity_critical = _to_int(member(row, "severityCritical"));
  r.severity_high = _to_int(member(row, "severityHigh"));
  r.severity_medium = _to_int(member(row, "severityMedium"));
  r.severity_low = _to_int(member(row, "severityLow"));
  r.severity_info = _to_int(member(row, "severityInfo"));
  return r;
}

Finding make_finding(const ordered_json& row) {
  Finding f;
  f.plugin_id = _to_int(member(row, "pluginID"));
  f.plugin_name = text_absent_empty(member(row, "pluginName"));
  const ordered_json* sev = member(row, "severity");
  f.severity = text_absent_empty(sev && sev->is_object() ? member(sev, "name") : sev);
  f.port = text_empty_empty(member(row, "port"));
  f.protocol = text_empty_empty(member(row, "protocol"));
  f.first_seen = _to_int(member(row, "firstSeen"));
  f.last_seen = _to_int(member(row, "lastSeen"));
  // member() of a non-object is absent, which gives 0 and "".
  const ordered_json* repo = member(row, "repository");
  f.repo_id = _to_int(member(repo, "id"));
  f.repo_name = text_absent_empty(member(repo, "name"));
  f.scan_id = _to_int(member(row, "scanID"));
  f.synopsis = text::utf8_prefix(text_absent_empty(member(row, "synopsis")), kSynopsisChars);
  return f;
}

// Times, counts and ids where the server writes -1 for none (an errored run).
long long none_below_zero(const ordered_json* v) { return std::max(_to_int(v), 0LL); }

ScanResultRow make_scan_result(const ordered_json& row) {
  ScanResultRow r;
  r.id = _to_int(member(row, "id"));
  r.name = text_empty_empty(member(row, "name"));
  r.description = text_empty_empty(member(row, "description"));
  r.status = text_empty_empty(member(row, "status"));
  r.start_time = none_below_zero(member(row, "startTime"));
  r.finish_time = none_below_zero(member(row, "finishTime"));
  r.scanned_ips = none_below_zero(member(row, "scannedIPs"));
  r.import_start = none_below_zero(member(row, "importStart"));
  r.import_finish = none_below_zero(member(row, "importFinish"));
  const ordered_json* repo = member(row, "repository");
  r.repo_id = _to_int(member(repo, "id"));
  r.repo_name = text_absent_empty(member(repo, "name"));
  r.owner = text_absent_empty(member(member(row, "owner"), "username"));
  const ordered_json* scan = member(row, "scan");
  r.scan_id = none_below_zero(member(scan, "id"));  // -1: no scan
  r.scan_name = text_absent_empty(member(scan, "name"));
  return r;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// A zone's ranges from its `ipList`: one per line, or, on a single line, one
// per comma- or semicolon-separated item.
std::vector<std::string> split_ranges(const ordered_json* ip_list) {
  std::string text(text::trim(text_empty_empty(ip_list)));
  std::vector<std::string> entries;
  if (text.empty()) return entries;
  for (const std::string& line : text::lines(replace_all(text, ";", ","))) {
    std::string t(text::trim(line));
    if (!t.empty()) entries.push_back(std::move(t));
  }
  if (entries.size() != 1 || entries[0].find(',') == std::string::npos) return entries;
  std::vector<std::string> pieces;
  std::string_view one = entries[0];
  for (std::size_t start = 0;;) {
    std::size_t comma = one.find(',', start);
    std::string t(text::trim(one.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                             : comma - start)));
    if (!t.empty()) pieces.push_back(std::move(t));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

ScanZone make_zone(const ordered_json& zone) {
  ScanZone z;
  const ordered_json* id = member(zone, "id");
  z.id = id ? strict_int(id, "zone id") : 0;
  z.name = text_absent_empty(member(zone, "name"));
  z.description = text_absent_empty(member(zone, "description"));
  const ordered_json* scanners = member(zone, "scanners");
  if (scanners && scanners->is_array()) {
    for (const ordered_json& s : *scanners) {
      const ordered_json* name = member(s, "name");
      if (!is_empty(name)) z.scanners.push_back(*name);
    }
  }
  z.ranges = split_ranges(member(zone, "ipList"));
  return z;
}

// Entitlements from an `entitlements` list, or else from the members of a
// `license` object; neither gives none.
std::vector<Entitlement> read_entitlements(const ordered_json& rec) {
  std::vector<Entitlement> out;
  const ordered_json* list = member(rec, "entitlements");
  if (list && list->is_array()) {
    for (const ordered_json& e : *list) {
      if (!e.is_object()) continue;
      const ordered_json* name = member(e, "name");
      const ordered_json* status = member(e, "status");
      const ordered_json* expiry = member(e, "expirationDate");
      const ordered_json* description = member(e, "description");
      Entitlement ent;
      ent.name = name ? *name : ordered_json("?");
      ent.status = status ? *status : ordered_json("?");
      ent.detail = !is_empty(expiry) ? *expiry : !is_empty(description) ? *description : ordered_json("");
      out.push_back(std::move(ent));
    }
    return out;
  }
  const ordered_json* license = member(rec, "license");
  if (!license || !license->is_object()) return out;
  for (auto it = license->begin(); it != license->end(); ++it) {
    const ordered_json& v = it.value();
    // Whole numbers only: the parser keeps 25 an integer and 1.5 or 1e2 a float.
    if (!(v.is_string() || v.is_number_integer() || v.is_boolean())) continue;
    Entitlement ent;
    ent.name = it.key();
    ent.status = is_empty(&v) ? "disabled" : "enabled";
    ent.detail = v.is_boolean() ? std::string() : json_as_text(v);
    out.push_back(std::move(ent));
  }
  return out;
}

// Each row of a reply's list made a record. A row that is not an object means
// the reply is not what it claims to be, so the whole reply is refused.
template <class Make>
auto map_rows(const ordered_json* rows, std::string_view what, std::string_view row_word, Make make) {
  std::vector<decltype(make(std::declval<const ordered_json&>()))> out;
  if (!rows) return out;
  out.reserve(rows->size());
  for (const ordered_json& row : *rows) {
    if (!row.is_object())
      throw ScReplyError("Unexpected reply to " + std::string(what) + ": " + std::string(row_word) + " is not an object");
    out.push_back(make(row));
  }
  return out;
}

}  // namespace

// The keys stay held while the client lives, so that what leaves the program meanwhile is cleaned of them.
struct TenableScClient::Session : CurlSession {
  Session(const ScCreds& c, double timeout)
      : CurlSession("accesskey=" + c.access_key + "; secretkey=" + c.secret_key, c.verify_tls, timeout),
        held({c.access_key, c.secret_key}) {}
  HeldKeys held;
};

TenableScClient::TenableScClient(ScCreds creds, double timeout)
    : creds_(std::move(creds)),
      // The whole header value too, so that an echoed header reads as one mark.
      scrubber_({"accesskey=" + creds_.access_key + "; secretkey=" + creds_.secret_key, creds_.access_key,
                 creds_.secret_key}),
      timeout_(timeout) {
  _sess = std::make_unique<Session>(creds_, timeout_);
}

TenableScClient::~TenableScClient() = default;

std::string TenableScClient::_url(std::string_view path) const {
  std::size_t skip = path.find_first_not_of('/');
  path.remove_prefix(skip == std::string_view::npos ? path.size() : skip);
  return creds_.base_url() + "/rest/" + std::string(path);
}

std::string TenableScClient::_scrub(std::string text) const { return scrubber_.scrub(std::move(text)); }

// Server text reaches error messages through the reply body, the parser's
// quote of it, redirect targets and values read from replies; every failure
// leaving the client passes here on its way to pages, audit records and logs.
template <class F>
auto TenableScClient::_scrubbed(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ScUnreachable& e) {
    throw ScUnreachable(_scrub(e.what()));
  } catch (const ScError& e) {
    ServerWords words = e.server_words();
    words.text = _scrub(std::move(words.text));
    throw ScError(_scrub(e.what()), std::move(words));
  } catch (const ScReplyError& e) {
    throw ScReplyError(_scrub(e.what()));
  }
}

std::string TenableScClient::_request_text(const std::string& method, const std::string& path,
                                           const ordered_json* body) {
  // A good reply may echo a key too (in a name, a version): every text
  // taken from the server loses them here, before anything reads it.
  return _scrub(_exchange(method, path, body, true).body);
}

HttpReply TenableScClient::_request_unread(const std::string& method, const std::string& path,
                                           const ordered_json* body) {
  return _exchange(method, path, body, false);
}

HttpReply TenableScClient::_exchange(const std::string& method, const std::string& path, const ordered_json* body,
                                     bool decode) {
  return _scrubbed([&] {
    std::string payload;
    if (body) payload = safe_dump(*body, -1, true);
    const std::string url = _url(path);
    const std::string* sent = body ? &payload : nullptr;
    HttpReply reply = decode ? _sess->send(method, url, sent) : _sess->send_undecoded(method, url, sent);
    // The status alone decides that a reply is a failure, whatever its error_code says.
    if (reply.status >= 400) {
      if (!decode) CurlSession::decode(reply);
      // Scrubbed before the cut, so that no part of a key survives at the edge.
      std::string scrubbed = _scrub(std::move(reply.body));
      ServerWords words = read_server_words(scrubbed);
      if (reply.status == 401) throw ScError(kText401, std::move(words));
      if (reply.status == 403) throw ScError(kText403, std::move(words));
      throw ScError("HTTP " + std::to_string(reply.status) + " from " + path + ": " +
                        text::utf8_prefix(scrubbed, kPreviewChars),
                    std::move(words));
    }
    return reply;
  });
}

void TenableScClient::_scrub_values(ordered_json& v) const {
  // Member names as well as values: a record shown whole shows its names too.
  scrubber_.scrub_json(v);
}

ordered_json TenableScClient::_request(const std::string& method, const std::string& path,
                                       const ordered_json* body) {
  std::string text = _request_text(method, path, body);
  ordered_json reply = _scrubbed([&] { return parse_reply_text(text, path); });
  if (text.find('\\') != std::string::npos) _scrub_values(reply);
  return reply;
}

std::optional<SumipPage> TenableScClient::_sumip_page_of(HttpReply unread, long long repo_id, std::size_t max_rows) {
  if (!_scrubbed([&] { return CurlSession::decode(unread); })) return std::nullopt;
  return _sumip_page_of(_scrub(std::move(unread.body)), repo_id, max_rows);
}

SumipPage TenableScClient::_sumip_page_of(const std::string& text, long long repo_id, std::size_t max_rows) {
  SumipPage page = _scrubbed([&] { return read_sumip_page(text, repo_id, "analysis", max_rows); });
  if (text.find('\\') != std::string::npos) {
    for (IpRow& r : page.rows)
      for (std::string* s : {&r.ip, &r.netbios, &r.dns, &r.macAddress, &r.os}) *s = _scrub(std::move(*s));
  }
  return page;
}

ordered_json parse_reply_text(const std::string& text, const std::string& path) {
  try {
    return parse_reply_json(text);
  } catch (const ordered_json::parse_error& e) {
    std::string message = text::utf8_clean(e.what());
    std::string cut = text::utf8_prefix(message, kParserMessageChars);
    if (cut.size() < message.size()) cut += "...";
    throw ScError("Non-JSON response from " + path + ": " + cut);
  } catch (const ReplyBeyondBounds& e) {
    throw ScReplyError("Unexpected reply to " + path + ": " + e.what());
  } catch (const ordered_json::exception& e) {  // a number beyond a double (1e400)
    throw ScError("Non-JSON response from " + path + ": " + text::utf8_prefix(text::utf8_clean(e.what()), kParserMessageChars));
  }
}

SumipPage read_sumip_page_tree(const std::string& text, long long repo_id, const std::string& path,
                               std::size_t max_rows) {
  ordered_json reply = parse_reply_text(text, path);
  const ordered_json* response = response_object(reply, path);
  const ordered_json* rows = row_list(member(response, "results"), path);
  SumipPage page;
  if (const ordered_json* total = member(response, "totalRecords")) page.total = whole_count(*total);
  if (!rows) return page;
  if (rows->size() > max_rows) throw ScReplyError(too_many_rows(path, max_rows));
  page.results_length = rows->size();
  for (const ordered_json& row : *rows) {
    if (row.is_object()) page.rows.push_back(make_ip_row(row, repo_id));  // others are skipped
  }
  return page;
}

namespace {
ordered_json probe(TenableScClient& c, const char* path) {
  ordered_json reply = c._request("GET", path);
  const ordered_json* r = member(reply_object(reply, path), "response");
  return is_empty(r) ? ordered_json::object() : *r;
}
}  // namespace

ordered_json TenableScClient::system() { return probe(*this, "system"); }
ordered_json TenableScClient::whoami() { return probe(*this, "currentUser"); }
ordered_json TenableScClient::status() { return probe(*this, "status"); }

std::vector<RepoSummary> TenableScClient::list_repositories() {
  return _scrubbed([&] { return _list_repositories(); });
}

std::vector<RepoSummary> TenableScClient::_list_repositories() {
  ordered_json reply = _request("GET", std::string("repository?fields=") + kRepoFields);
  const ordered_json* rows = row_list(member(reply_object(reply, "repository"), "response"), "repository");
  return map_rows(rows, "repository", "a row", [](const ordered_json& row) {
    RepoSummary r;
    r.id = strict_int(member(row, "id"), "repository id");
    r.name = text_absent_empty(member(row, "name"));
    r.description = text_absent_empty(member(row, "description"));
    r.type = text_absent_empty(member(row, "type"));
    // A 5.8 server nests the reported count under `typeFields`.
    const ordered_json* ip_count = member(row, "ipCount");
    if (!ip_count) ip_count = member(member(row, "typeFields"), "ipCount");
    r.ip_count = _to_int(ip_count);
    r.ip_count_reported = ip_count && whole_count(*ip_count).has_value();
    r.last_sync = text_empty_empty(member(row, "lastSyncTime"));
    return r;
  });
}

long long TenableScClient::count_ips_in_repo(long long repo_id) {
  ordered_json body = analysis_body(nullptr, sumip_query(repo_id, 0, 1));
  ordered_json reply = _request("POST", "analysis", &body);
  // A count the reply does not state (or not as a whole number) is a failed
  // count, never 0: a sum over it would look whole and be short.
  const ordered_json* total = member(response_object(reply, "analysis"), "totalRecords");
  std::optional<long long> n = total ? whole_count(*total) : std::nullopt;
  if (!n) throw ScReplyError("Unexpected reply to analysis: the count states no totalRecords");
  return *n;
}

IpRowSequence TenableScClient::list_ips_in_repo(long long repo_id, long long page_size,
                                                long long max_records, const std::string& ip_filter) {
  IpRowSequence seq(*this, repo_id, page_size, max_records);
  seq.ip_filter_ = ip_filter;
  return seq;
}

IpRowSequence TenableScClient::list_ips_in_scan_result(long long scan_result_id, long long page_size,
                                                       long long max_records) {
  return IpRowSequence::of_scan_result(*this, scan_result_id, page_size, max_records);
}

IpRowSequence IpRowSequence::of_scan_result(TenableScClient& client, long long scan_result_id,
                                            long long page_size, long long max_records) {
  IpRowSequence seq(client, 0, page_size, max_records);
  seq.scan_result_id_ = scan_result_id;
  return seq;
}

IpRowSequence::IpRowSequence(TenableScClient& client, long long repo_id, long long page_size,
                             long long max_records)
    : client_(&client), repo_id_(repo_id), page_size_(page_size), max_records_(max_records) {}

IpRowSequence::IpRowSequence(IpRowSequence&& other) noexcept
    : client_(other.client_),
      repo_id_(other.repo_id_),
      page_size_(other.page_size_),
      max_records_(other.max_records_),
      offset_(other.offset_),
      produced_(other.produced_),
      rows_(std::move(other.rows_)),
      pos_(other.pos_),
      last_page_(other.last_page_),
      done_(other.done_),
      scan_result_id_(other.scan_result_id_),
      ip_filter_(std::move(other.ip_filter_)),
      fetcher_(other.fetcher_),
      ahead_(std::exchange(other.ahead_, false)) {}

IpRowSequence::~IpRowSequence() { stop_ahead(); }

void IpRowSequence::stop_ahead() {
  if (ahead_) fetcher_->stop();
  ahead_ = false;
}

namespace {
// The request of one page; a function of values only, as a fetcher may build
// it on its own thread while the sequence moves.
ordered_json page_body(long long repo_id, const std::optional<long long>& scan_result_id, const std::string& ip_filter,
                       long long offset, long long page_size) {
  if (scan_result_id) return scan_result_body(*scan_result_id, offset, offset + page_size);
  ordered_json query = sumip_query(repo_id, offset, offset + page_size);
  if (!ip_filter.empty()) query["filters"].push_back(filter("ip", ip_filter));
  return analysis_body("lastUnauthRun", std::move(query));
}
}  // namespace

void IpRowSequence::fetch_page() {
  // A page holds at most the rows its window asks for; a server that sends
  // more would otherwise turn a few bytes per row into a whole IpRow each.
  const auto max_rows = static_cast<std::size_t>(std::max(page_size_, 1LL));
  std::optional<SumipPage> read;
  if (ahead_) {
    std::optional<HttpReply> unread = fetcher_->take();
    if (unread) read = client_->_sumip_page_of(std::move(*unread), repo_id_, max_rows);
    // Every page asked for was read: on page by page. A page in an encoding
    // only libcurl decodes is asked for again, and so are the rest.
    if (!read) stop_ahead();
    if (unread && !read) fetcher_ = nullptr;
  }
  if (!read) {
    const ordered_json body = page_body(repo_id_, scan_result_id_, ip_filter_, offset_, page_size_);
    const std::string text = client_->_request_text("POST", "analysis", &body);
    // The total stands before the rows: the next pages are on their way while these are read.
    if (auto total = stated_total_before_rows(text)) read_ahead_to(*total, offset_ + page_size_);
    read = client_->_sumip_page_of(text, repo_id_, max_rows);
  }
  rows_ = std::move(read->rows);
  pos_ = 0;
  // Rows that are not objects were skipped but still count towards a full page.
  long long n = static_cast<long long>(read->results_length);
  last_page_ = n == 0 || n < page_size_;
  offset_ += page_size_;
  if (last_page_) {
    // What was asked for beyond a short page is not read.
    stop_ahead();
  } else if (read->total) {
    read_ahead_to(*read->total, offset_);
  }
}

void IpRowSequence::read_ahead_to(long long total, long long from) {
  if (!fetcher_ || ahead_ || page_size_ <= 0) return;
  // Every page a reader asking one by one would ask for, while the pages are
  // full: up to the stated total, and the empty page after a full last one.
  const long long end = total < max_records_ ? total + 1 : max_records_;
  if (from >= end) return;
  fetcher_->start(
      [repo = repo_id_, result = scan_result_id_, filter = ip_filter_, size = page_size_](long long offset) {
        return page_body(repo, result, filter, offset, size);
      },
      from, page_size_, end);
  ahead_ = true;
}

std::optional<IpRow> IpRowSequence::next() {
  while (!done_) {
    if (pos_ < rows_.size()) {
      ++produced_;
      return std::move(rows_[pos_++]);
    }
    // The cap is checked only between pages: a page is always handed out whole.
    if (last_page_ || produced_ >= max_records_) break;
    try {
      fetch_page();
    } catch (...) {
      done_ = true;
      rows_ = {};
      stop_ahead();
      throw;
    }
  }
  done_ = true;
  rows_ = {};
  stop_ahead();
  return std::nullopt;
}

std::vector<Finding> TenableScClient::vuln_details_for_ip(const std::string& ip,
                                                         std::optional<long long> repo_id,
                                                         long long max_records) {
  ordered_json filters = ordered_json::array({filter("ip", ip)});
  if (repo_id) filters.push_back(repository_filter(*repo_id));
  ordered_json query = ordered_json::object();
  query["tool"] = "vulndetails";
  query["type"] = "vuln";
  query["startOffset"] = 0;
  query["endOffset"] = max_records;
  query["filters"] = std::move(filters);
  ordered_json body = analysis_body("lastSeen", std::move(query));

  ordered_json reply = _request("POST", "analysis", &body);
  const ordered_json* rows = row_list(member(response_object(reply, "analysis"), "results"), "analysis");
  // No more findings than the window asked for, whatever the server sends.
  if (rows && rows->size() > static_cast<std::size_t>(std::max(max_records, 0LL)))
    throw ScReplyError("Unexpected reply to analysis: more than " + std::to_string(max_records) + " findings");
  return map_rows(rows, "analysis", "a finding", make_finding);
}

std::optional<IpInfo> TenableScClient::ip_info(const std::string& ip, long long repo_id) {
  std::string path =
      "ipInfo?ip=" + percent_encode(ip) + "&repositoryIDs=" + percent_encode(std::to_string(repo_id));
  ordered_json reply;
  try {
    reply = _request("GET", path);
  } catch (const ScError&) {
    return std::nullopt;  // the page shows no summary; the findings request reports trouble
  }
  const ordered_json* rec = response_object(reply, "ipInfo");
  IpInfo info;
  info.ip = ip;
  info.macAddress = text_empty_empty(member(rec, "macAddress"));
  info.netbios = text_empty_empty(member(rec, "netbiosName"));
  info.dns = text_empty_empty(member(rec, "dnsName"));
  info.os = rec ? os_text(*rec) : std::string();
  info.last_seen = _to_int(member(rec, "lastSeen"));
  if (info.last_seen != 0) {
    info.last_seen_from = "lastSeen";
  } else {
    // Without `lastSeen` (a 5.8 server) the latest scan time stands in, named as what it is.
    for (const char* key : {"lastScan", "lastAuthRun", "lastUnauthRun"}) {
      long long t = _to_int(member(rec, key));
      if (t > info.last_seen) {
        info.last_seen = t;
        info.last_seen_from = key;
      }
    }
  }
  info.first_seen = _to_int(member(rec, "firstSeen"));
  return info;
}

std::vector<ScanResultRow> TenableScClient::list_scan_results(std::optional<std::string> fields) {
  std::string list = fields && !fields->empty() ? *fields : kScanResultFields;
  ordered_json reply = _request("GET", "scanResult?fields=" + list);
  const ordered_json* rows =
      row_list(member(response_object(reply, "scanResult"), "usable"), "scanResult");
  return map_rows(rows, "scanResult", "a row", make_scan_result);
}

ordered_json TenableScClient::delete_scan_result(long long scan_result_id) {
  return _request("DELETE", "scanResult/" + std::to_string(scan_result_id));
}

std::vector<ScanDefinition> TenableScClient::list_scans() {
  ordered_json reply = _request("GET", std::string("scan?fields=") + kScanFields);
  const ordered_json* response = member(reply_object(reply, "scan"), "response");
  std::vector<const ordered_json*> lists;
  if (response && response->is_array()) {
    lists.push_back(response);  // a bare list means the same rows
  } else {
    const ordered_json* r = response_object(reply, "scan");
    for (const char* part : {"usable", "manageable"})
      if (const ordered_json* rows = row_list(member(r, part), "scan")) lists.push_back(rows);
  }
  std::vector<ScanDefinition> out;
  for (const ordered_json* rows : lists) {
    for (ScanDefinition& d : map_rows(rows, "scan", "a row", [](const ordered_json& row) {
           ScanDefinition d;
           d.id = _to_int(member(row, "id"));
           d.name = text_absent_empty(member(row, "name"));
           const ordered_json* schedule = member(row, "schedule");
           d.schedule = text_empty_empty(schedule && schedule->is_object() ? member(schedule, "type") : schedule);
           return d;
         })) {
      bool seen = false;
      for (const auto& e : out) seen = seen || (e.id == d.id && d.id != 0);
      if (!seen) out.push_back(std::move(d));
    }
  }
  return out;
}

std::vector<ScanZone> TenableScClient::list_scan_zones() {
  return _scrubbed([&] { return _list_scan_zones(); });
}

std::vector<ScanZone> TenableScClient::_list_scan_zones() {
  ordered_json reply = _request("GET", std::string("zone?fields=") + kZoneFields);
  const ordered_json* rows = row_list(member(reply_object(reply, "zone"), "response"), "zone");
  return map_rows(rows, "zone", "a zone", make_zone);
}

LicenseFacts TenableScClient::license_info() {
  ordered_json reply = _request("GET", "system");
  const ordered_json* r = response_object(reply, "system");
  const ordered_json rec = r ? *r : ordered_json::object();
  auto m = [&](const char* key) { return member(rec, key); };

  LicenseFacts f;
  f.sc_version = value_or_null(m("version"));
  f.sc_build = either(m("buildID"), m("releaseID"));
  f.mode = either(m("mode"), m("licenseMode"));
  const ordered_json* license = m("license");
  if (license && license->is_object()) {
    ordered_json count = either(m("licensedIPCount"), member(license, "ips"));
    f.licensed_ips = either(m("licensedIPs"), &count);
  } else {
    f.licensed_ips = value_or_null(m("licensedIPs"));
  }
  f.activation_code = either(m("activationCode"), m("serial"));
  f.expires = either(m("expiration"), m("licenseExpiration"));
  f.entitlements = read_entitlements(rec);
  f.raw = rec;
  return f;
}

}  // namespace tallywick::sc
