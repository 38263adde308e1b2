/*
 * Checks analysis requests and answers them from the estate in memory. parse_analysis turns the
 * JSON body into an AnalysisRequest or throws a QueryError with the HTTP status; a run function
 * then picks the rows, sorts them, cuts out the window asked for and writes the reply text through
 * Obj. Cumulative sumip queries take their row order from ViewCache, which keeps it until
 * invalidate is called, so a change to the estate must be followed by that call. Rows are indexes
 * into the estate, which therefore must not change while a query runs.
 */
#include "queries.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

namespace sim {
namespace {

using json = nlohmann::json;

std::string str(int64_t v) { return std::to_string(v); }
// Zero means "no such time" and goes out as an empty text, not as "0".
std::string time_text(int64_t t) { return t ? std::to_string(t) : std::string(); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Integers arrive as JSON numbers or as decimal texts, as the real server accepts both.
bool read_int(const json& v, int64_t& out) {
  // A JSON number may be negative here, whereas a text may not, so callers check the lower bound
  // themselves. A fraction such as 3.0 is no integer and is refused. The output is written only on
  // success.
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // Up to 18 digits always fit in int64_t, so std::stoll below cannot throw.
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = std::stoll(s);
    return true;
  }
  return false;
}

// Reads one filter item as a CIDR block, a dashed range or a single address, and returns inclusive
// bounds in each case. The slash is looked for first, so an item holding both signs is treated as
// a block.
IpRange parse_range(const std::string& item) {
  const std::string t = trim(item);
  uint32_t a = 0, b = 0;
  if (auto slash = t.find('/'); slash != std::string::npos) {
    const std::string bits = t.substr(slash + 1);
    if (!parse_ipv4(t.substr(0, slash), a) || bits.empty() || bits.size() > 2 ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      throw QueryError(400, "Invalid IP filter value: " + t);
    // At most two digits get this far, so the number is 99 or less and only the upper limit of 32
    // is left to check.
    const int n = std::stoi(bits);
    if (n > 32) throw QueryError(400, "Invalid IP filter value: " + t);
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its empty mask separately.
    const uint32_t mask = n == 0 ? 0 : ~0u << (32 - n);
    return {a & mask, (a & mask) | ~mask};
  }
  if (auto dash = t.find('-'); dash != std::string::npos) {
    if (!parse_ipv4(trim(t.substr(0, dash)), a) || !parse_ipv4(trim(t.substr(dash + 1)), b) || b < a)
      throw QueryError(400, "Invalid IP filter value: " + t);
    return {a, b};
  }
  if (!parse_ipv4(t, a)) throw QueryError(400, "Invalid IP filter value: " + t);
  // Equal bounds mark a single address, which run_vulndetails recognises in order to look the host
  // up directly.
  return {a, a};
}

// Ranges may overlap: the first match settles it, so an address covered twice still gives one row.
bool ip_matches(const AnalysisRequest& q, uint32_t ip) {
  if (!q.has_ip_filter) return true;
  for (const auto& r : q.ips)
    if (ip >= r.lo && ip <= r.hi) return true;
  return false;
}

// Names that parse_analysis lets through for sumip. A new one needs its own branch in sumip_key,
// whose last line sorts by score whatever it does not recognise.
const std::vector<std::string> kSumipSorts = {"ip", "lastSeen", "lastAuthRun", "lastUnauthRun", "score"};
// The same for vulndetails, where the key lambda falls back on the address.
const std::vector<std::string> kVulnSorts = {"lastSeen", "firstSeen", "severity", "pluginID", "ip"};

// Minimal JSON text writer for the large analysis replies.
void escape_into(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Writes one JSON object straight into a string as its members are added, without building a tree
// first. The string must outlive the object, and nothing else may append to it before end().
// Member names are not checked for duplicates.
class Obj {
 public:
  explicit Obj(std::string& out) : out_(out) { out_ += '{'; }
  Obj& str(std::string_view k, std::string_view v) {
    key(k);
    escape_into(out_, v);
    return *this;
  }
  Obj& num(std::string_view k, int64_t v) {
    key(k);
    out_ += std::to_string(v);
    return *this;
  }
  // Inserts the text unescaped, so it must already be valid JSON, such as an object finished by
  // another Obj or a bracketed list of rows.
  Obj& raw(std::string_view k, std::string_view json_text) {
    key(k);
    out_ += json_text;
    return *this;
  }
  // A member sent only when `send` is true.
  Obj& str_if(bool send, std::string_view k, std::string_view v) { return send ? str(k, v) : *this; }
  // No destructor closes the brace, so each chain has to finish with this call.
  void end() { out_ += '}'; }

 private:
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    escape_into(out_, k);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

// Text form of repo_ref; the two must keep the same members.
std::string repo_ref_text(const Repository& r) {
  std::string s;
  Obj(s).str("id", str(r.id)).str("name", r.name).str("description", r.description).str("dataFormat", r.data_format).end();
  return s;
}

// Wraps the finished rows in the paging envelope. The total counts all matching rows, not just
// those sent. With 1200 rows and a window of 1000 to 2000, endOffset repeats the requested "2000"
// while returnedRecords is 200; an open window reports the total instead.
std::string window_reply(int64_t total, const AnalysisRequest& q, const std::string& rows, int64_t returned) {
  std::string out;
  Obj o(out);
  o.str("totalRecords", str(total))
      .num("returnedRecords", returned)
      .str("startOffset", str(q.start))
      .str("endOffset", str(q.end < 0 ? total : q.end))
      .str("matchingDataElementCount", str(total))
      .raw("results", "[" + rows + "]");
  o.end();
  return out;
}

// Clamps the half-open window to the rows there are: of 1200 rows, 1000 to 2000 yields 1000 to
// 1200, and a start of 5000 yields the empty 1200 to 1200. A negative end means up to the last
// row. The final line keeps the length from going negative for a request that did not pass
// parse_analysis.
void window(int64_t total, const AnalysisRequest& q, int64_t& from, int64_t& to) {
  from = std::min(q.start, total);
  to = q.end < 0 ? total : std::min(q.end, total);
  if (to < from) to = from;
}

int64_t sumip_key(const Estate& e, const Repository& r, const Host& h, const std::string& field) {
  if (field.empty() || field == "ip") return h.ip;
  if (field == "lastSeen") return last_seen(e, r, h);
  if (field == "lastAuthRun") return last_auth_run(e, r, h);
  if (field == "lastUnauthRun") return last_unauth_run(e, r, h);
  return severity_counts(e, r, h).score();
}

// Ties keep the given order (repository order, then address order).
std::vector<RowRef> sorted_rows(const Estate& e, const std::vector<RowRef>& rows, const std::string& field, bool desc) {
  // Each key is worked out once per row beforehand, since the sort compares a row many times and
  // some keys are computed from the host's scans or findings.
  std::vector<int64_t> keys(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Repository& r = e.repos[rows[i].repo];
    keys[i] = sumip_key(e, r, r.hosts[rows[i].host], field);
  }
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // Descending order turns the comparison round instead of reversing the result, so ties keep
    // the given order in both directions. Equal keys must yield false, as the sort requires a
    // strict order.
    if (keys[a] != keys[b]) return desc ? keys[a] > keys[b] : keys[a] < keys[b];
    return false;
  });
  std::vector<RowRef> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(rows[i]);
  return out;
}

// The reply to one sumip window over `rows`.
std::string sumip_reply(const Estate& e, const AnalysisRequest& q, const std::vector<RowRef>& rows) {
  const int64_t total = static_cast<int64_t>(rows.size());
  int64_t from = 0, to = 0;
  window(total, q, from, to);
  std::string text;
  // An estimate of 640 bytes per row that saves repeated growth; longer rows still fit, as the
  // string grows by itself.
  text.reserve(static_cast<size_t>(to - from) * 640);
  std::vector<std::string> repo_refs(e.repos.size());
  for (int64_t i = from; i < to; ++i) {
    const uint32_t ri = rows[i].repo;
    const Repository& r = e.repos[ri];
    const Host& h = r.hosts[rows[i].host];
    // An empty entry means this repository's text has not been made yet, so it is built once for
    // the reply however many rows use it.
    if (repo_refs[ri].empty()) repo_refs[ri] = repo_ref_text(r);
    const SeverityCounts sc = severity_counts(e, r, h);
    const int64_t la = last_auth_run(e, r, h), lu = last_unauth_run(e, r, h);
    if (i > from) text += ',';
    // severityAll runs from critical down to info, against the order of the single members: counts
    // c = {5, 4, 3, 2, 1} give "1,2,3,4,5". lastScan is the later of the two run times, and is
    // empty when both are zero.
    Obj(text)
        .str("uuid", "")
        .str("score", str(sc.score()))
        .raw("repository", repo_refs[ri])
        .str("severityInfo", str(sc.c[0]))
        .str("severityLow", str(sc.c[1]))
        .str("severityMedium", str(sc.c[2]))
        .str("severityHigh", str(sc.c[3]))
        .str("severityCritical", str(sc.c[4]))
        .str("macAddress", mac_address(r, h))
        .str("policyName", "")
        .str("pluginSet", "")
        .str("netbiosName", netbios_name(r, h))
        .str("dnsName", dns_name(r, h))
        .str("ip", ip_text(h.ip))
        .str("osCPE", os_cpe(h))
        .str("biosGUID", "")
        .str("tenableUUID", "")
        .str("lastAuthRun", time_text(la))
        .str("lastUnauthRun", time_text(lu))
        .str("severityAll", str(sc.c[4]) + "," + str(sc.c[3]) + "," + str(sc.c[2]) + "," + str(sc.c[1]) + "," + str(sc.c[0]))
        .str("os", os_name(h))
        .str("hasPassive", "No")
        .str("hasCompliance", "No")
        .str("lastScan", time_text(std::max(la, lu)))
        .end();
  }
  return window_reply(total, q, text, to - from);
}

}  // namespace

ojson repo_ref(const Repository& r) {
  ojson o;
  o["id"] = str(r.id);
  o["name"] = r.name;
  o["description"] = r.description;
  o["dataFormat"] = r.data_format;
  return o;
}

AnalysisRequest parse_analysis(const json& body, bool shape_6) {
  // Must come first, because value() throws a different exception on anything but an object. After
  // it, a missing member reads as null and simply fails the comparisons that follow.
  if (!body.is_object()) throw QueryError(400, "Analysis request must be a JSON object");
  if (body.value("type", json()) != "vuln") throw QueryError(400, "Invalid analysis type; only 'vuln' is supported");
  const json source = body.value("sourceType", json());
  if (source != "cumulative" && source != "individual")
    throw QueryError(400, "Invalid sourceType; only 'cumulative' and 'individual' are supported");
  const json query = body.value("query", json());
  if (!query.is_object()) throw QueryError(400, "Analysis request lacks a query object");
  AnalysisRequest q;
  const json tool = query.value("tool", json());
  if (!tool.is_string() || (tool != "sumip" && tool != "vulndetails"))
    throw QueryError(400, "Unsupported analysis tool: " + (tool.is_string() ? tool.get<std::string>() : tool.dump()));
  q.tool = tool.get<std::string>();
  // A 6.x server looks for the result inside `query`; one named only at the
  // top is not seen, and the query runs over the cumulative data, silently.
  const json& holder = shape_6 ? query : body;
  // Tested before scanID is looked at, so in this shape an individual query lacking both gets the
  // view error. The view counts whether it stands in the body or in the query.
  if (source == "individual" && shape_6 && !body.contains("view") && !query.contains("view"))
    throw QueryError(403, "Please specify a view for the individual data source.\n", 142);
  // In the 6 shape a scanID at the top only skips this block, and scan_result_id keeps its
  // default; in the other shapes the same body selects that result.
  if (source == "individual" && (!shape_6 || query.contains("scanID"))) {
    // One stored result: its id in scanID (as the real server takes it, text or number), view "all".
    if (!holder.contains("scanID") || !read_int(holder["scanID"], q.scan_result_id) || q.scan_result_id < 1)
      throw QueryError(400, "Invalid scanID: " + holder.value("scanID", json()).dump());
    // Looks beside the scanID first, then at the top of the body, and takes "all" when neither
    // names a view.
    const json view = holder.value("view", body.value("view", json("all")));
    if (view != "all") throw QueryError(400, "Unsupported view: " + view.dump());
    if (q.tool != "sumip") throw QueryError(400, "The simulator answers individual queries with the sumip tool only");
  }
  if (query.contains("type") && query["type"] != "vuln") throw QueryError(400, "Invalid query type");

  if (query.contains("filters") && !query["filters"].is_null()) {
    const json& filters = query["filters"];
    if (!filters.is_array()) throw QueryError(400, "Query filters must be a list");
    for (const auto& f : filters) {
      if (!f.is_object()) throw QueryError(400, "Each filter must be an object");
      // Either member may carry the name, with filterName taking precedence. A filter without an
      // operator counts as "=".
      json name = f.value("filterName", f.value("id", json()));
      if (!name.is_string()) throw QueryError(400, "Filter without a filterName");
      if (f.value("operator", json("=")) != "=") throw QueryError(400, "Unsupported filter operator");
      const json value = f.value("value", json());
      if (name == "repository") {
        if (!value.is_array()) throw QueryError(400, "Repository filter value must be a list of {\"id\": ...}");
        // Ids from several repository filters add up. An empty list adds none, and repo_scope
        // reads an empty repo_ids as every repository.
        for (const auto& v : value) {
          int64_t id = 0;
          if (!v.is_object() || !v.contains("id") || !read_int(v["id"], id))
            throw QueryError(400, "Invalid repository filter value: " + v.dump());
          q.repo_ids.push_back(id);
        }
      } else if (name == "ip") {
        if (!value.is_string()) throw QueryError(400, "IP filter value must be a text");
        const std::string text = value.get<std::string>();
        size_t at = 0;
        // With <= instead of <, a closing comma still hands a last empty item to parse_range
        // instead of being passed over. The loop ends because at finally becomes the length plus
        // one.
        while (at <= text.size()) {
          size_t comma = text.find(',', at);
          if (comma == std::string::npos) comma = text.size();
          q.ips.push_back(parse_range(text.substr(at, comma - at)));
          at = comma + 1;
        }
        q.has_ip_filter = true;
      } else {
        throw QueryError(400, "Unsupported filter: " + name.get<std::string>());
      }
    }
  }

  for (const char* key : {"startOffset", "endOffset"}) {
    if (!query.contains(key)) continue;
    int64_t v = 0;
    // Refusing negative numbers leaves a negative end free to mean that none was given.
    if (!read_int(query[key], v) || v < 0) throw QueryError(400, std::string("Invalid ") + key);
    (std::string(key) == "startOffset" ? q.start : q.end) = v;
  }
  // Equal offsets are allowed and ask for an empty window, which still reports the total.
  if (q.end >= 0 && q.end < q.start) throw QueryError(400, "endOffset lies before startOffset");

  // A sort setting at the top of the body wins over one inside the query.
  json sf = body.value("sortField", query.value("sortField", json()));
  json sd = body.value("sortDir", query.value("sortDir", json()));
  if (!sf.is_null()) {
    if (!sf.is_string()) throw QueryError(400, "Invalid sortField");
    q.sort_field = sf.get<std::string>();
    const auto& allowed = q.tool == "sumip" ? kSumipSorts : kVulnSorts;
    if (std::find(allowed.begin(), allowed.end(), q.sort_field) == allowed.end())
      throw QueryError(400, "Invalid sortField for " + q.tool + ": " + q.sort_field);
  }
  if (!sd.is_null()) {
    // Case does not matter, and a value that is no text turns into "", which the next line
    // refuses.
    const std::string d = sd.is_string() ? lower(sd.get<std::string>()) : "";
    if (d != "asc" && d != "desc") throw QueryError(400, "Invalid sortDir");
    q.desc = d == "desc";
  }
  return q;
}

// Returns positions in e.repos, not ids, in estate order and without repeats: with ids 1 to 5
// stored in order, {3, 1, 3} gives {0, 2}. Ids that match nothing are passed over.
std::vector<int> repo_scope(const Estate& e, const std::vector<int64_t>& ids) {
  std::vector<int> out;
  if (ids.empty()) {
    for (size_t i = 0; i < e.repos.size(); ++i) out.push_back(static_cast<int>(i));
    return out;
  }
  for (size_t i = 0; i < e.repos.size(); ++i)
    if (std::find(ids.begin(), ids.end(), e.repos[i].id) != ids.end()) out.push_back(static_cast<int>(i));
  return out;
}

std::shared_ptr<const std::vector<RowRef>> ViewCache::sumip_order(const Estate& e, const std::vector<int>& repos,
                                                                  const std::string& field, bool desc) {
  // Positions 0 and 2 sorted by lastSeen descending give "0,2,|lastSeen|d". The comma after each
  // number keeps 1 and 2 apart from 12, and since repo_scope fixes the order, the same set always
  // makes the same key.
  std::string key;
  for (int r : repos) key += std::to_string(r) + ",";
  key += "|" + field + (desc ? "|d" : "|a");
  // Held while the view is built, so a second request for it waits and then finds it instead of
  // sorting again. Requests for other views wait as well.
  std::lock_guard lock(mu_);
  if (auto it = views_.find(key); it != views_.end()) return it->second;

  auto rows = std::make_shared<std::vector<RowRef>>();
  for (int ri : repos) {
    const Repository& r = e.repos[ri];
    for (uint32_t hi = 0; hi < r.hosts.size(); ++hi)
      if (present(r, r.hosts[hi])) rows->push_back({static_cast<uint32_t>(ri), hi});
  }
  auto sorted = std::make_shared<std::vector<RowRef>>(sorted_rows(e, *rows, field, desc));
  views_[key] = sorted;
  return sorted;
}

// Queries still reading an order hold their own shared_ptr to it, so emptying the map does not
// pull the rows from under them.
void ViewCache::invalidate() {
  std::lock_guard lock(mu_);
  views_.clear();
}

std::string run_sumip(const Estate& e, ViewCache& cache, const AnalysisRequest& q) {
  const auto scope = repo_scope(e, q.repo_ids);
  auto view = cache.sumip_order(e, scope, q.sort_field, q.desc);
  // The address filter is not part of the cache key; it is applied to the cached order below,
  // which keeps the sorting and spares a view per filter.
  if (!q.has_ip_filter) return sumip_reply(e, q, *view);
  std::vector<RowRef> filtered;
  for (const auto& ref : *view)
    if (ip_matches(q, e.repos[ref.repo].hosts[ref.host].ip)) filtered.push_back(ref);
  return sumip_reply(e, q, filtered);
}

std::string run_sumip_result(const Estate& e, const AnalysisRequest& q) {
  const int64_t id = q.scan_result_id;
  // Result N is stored at index N - 1, and a deleted one is flagged but keeps its slot, so the
  // other ids stay valid. The bounds are tested before the element is read.
  if (id < 1 || id > static_cast<int64_t>(e.results.size()) || e.results[id - 1].deleted)
    throw QueryError(404, "Scan Result #" + std::to_string(id) + " not found");
  const ScanResult& res = e.results[id - 1];
  const Repository& r = e.repos[res.repo];
  std::vector<RowRef> rows;
  const auto scope = repo_scope(e, q.repo_ids);
  // A repository filter that leaves out this result's repository gives an empty reply, not an
  // error. Inside, the shift binds tighter than the &, so the test reads bit res.bit of seen: with
  // seen 0110 in binary and bit 2, the shift leaves 01 and the host counts.
  if (std::find(scope.begin(), scope.end(), res.repo) != scope.end()) {
    // What the run saw, whatever other stored results hold of it.
    for (uint32_t hi = 0; hi < r.hosts.size(); ++hi)
      if ((r.hosts[hi].seen >> res.bit & 1) && ip_matches(q, r.hosts[hi].ip))
        rows.push_back({static_cast<uint32_t>(res.repo), hi});
  }
  // Without a sort field the rows stay in the order of the repository's hosts.
  if (!q.sort_field.empty()) rows = sorted_rows(e, rows, q.sort_field, q.desc);
  return sumip_reply(e, q, rows);
}

std::string run_vulndetails(const Estate& e, const AnalysisRequest& q) {
  struct Hit {
    int repo;
    int host;
    Finding f;
  };
  // All matching findings are gathered before the window is cut, because the reply needs their
  // total and the sort has to see them all.
  std::vector<Hit> hits;
  for (int ri : repo_scope(e, q.repo_ids)) {
    const Repository& r = e.repos[ri];
    auto add_host = [&](int hi) {
      for (const auto& f : findings_of(e, r, r.hosts[hi])) hits.push_back({ri, hi, f});
    };
    // One filter item with equal bounds is a single address, so find_host replaces the pass over
    // all hosts. A negative index means there is no such host and adds nothing.
    if (q.has_ip_filter && q.ips.size() == 1 && q.ips[0].lo == q.ips[0].hi) {
      if (int hi = find_host(r, q.ips[0].lo); hi >= 0) add_host(hi);
    } else {
      for (int hi = 0; hi < static_cast<int>(r.hosts.size()); ++hi)
        if (ip_matches(q, r.hosts[hi].ip)) add_host(hi);
    }
  }
  const std::string& field = q.sort_field;
  if (!field.empty()) {
    auto key = [&](const Hit& h) -> int64_t {
      if (field == "lastSeen") return h.f.last_seen;
      if (field == "firstSeen") return h.f.first_seen;
      if (field == "severity") return h.f.plugin->severity;
      if (field == "pluginID") return h.f.plugin->id;
      return e.repos[h.repo].hosts[h.host].ip;
    };
    // Stable, so findings with equal keys stay in repository, host and finding order in both
    // directions.
    std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
      const int64_t ka = key(a), kb = key(b);
      return q.desc ? ka > kb : ka < kb;
    });
  }
  const int64_t total = static_cast<int64_t>(hits.size());
  int64_t from = 0, to = 0;
  window(total, q, from, to);
  // Both tables are indexed directly by the plugin's severity, which must therefore lie in 0..4.
  static const char* const kRisk[] = {"None", "Low", "Medium", "High", "Critical"};
  static const char* const kSevText[] = {"Informative", "Low Severity", "Medium Severity", "High Severity",
                                         "Critical Severity"};
  std::string text;
  std::vector<std::string> repo_refs(e.repos.size());
  for (int64_t i = from; i < to; ++i) {
    const Hit& hit = hits[i];
    const Repository& r = e.repos[hit.repo];
    const Host& h = r.hosts[hit.host];
    const Plugin& p = *hit.f.plugin;
    if (repo_refs[hit.repo].empty()) repo_refs[hit.repo] = repo_ref_text(r);
    std::string sev, family;
    Obj(sev).str("id", str(p.severity)).str("name", severity_name(p.severity)).str("description", kSevText[p.severity]).end();
    // The family id is a hash of its name reduced to 0..999. It stays the same within a run, but
    // std::hash may give other values with another standard library, so it should not be relied on
    // as fixed.
    Obj(family)
        .str("id", str(static_cast<int64_t>(std::hash<std::string_view>{}(p.family) % 1000)))
        .str("name", p.family)
        .str("type", "active")
        .end();
    if (i > from) text += ',';
    // scanID is left out in the 5.8 shape. pluginInfo joins id, port, protocol and name: plugin
    // 1001 on 443/tcp starts with "1001 (443/tcp) ".
    Obj(text)
        .str("pluginID", str(p.id))
        .raw("severity", sev)
        .str("hasBeenMitigated", "0")
        .str("acceptRisk", "0")
        .str("recastRisk", "0")
        .str("ip", ip_text(h.ip))
        .str("uuid", "")
        .str("port", str(p.port))
        .str("protocol", p.protocol)
        .str("pluginName", p.name)
        .str("firstSeen", time_text(hit.f.first_seen))
        .str("lastSeen", time_text(hit.f.last_seen))
        .str("exploitAvailable", p.severity >= 4 ? "Yes" : "No")
        .str("synopsis", p.synopsis)
        .str("riskFactor", kRisk[p.severity])
        .str("checkType", p.local ? "local" : "remote")
        .str("dnsName", dns_name(r, h))
        .str("macAddress", mac_address(r, h))
        .str("netbiosName", netbios_name(r, h))
        .str("operatingSystem", os_name(h))
        .raw("family", family)
        .raw("repository", repo_refs[hit.repo])
        .str_if(!e.params.shape_58, "scanID", str(hit.f.scan_result_id))
        .str("pluginInfo", str(p.id) + " (" + str(p.port) + "/" + p.protocol + ") " + p.name)
        .end();
  }
  return window_reply(total, q, text, to - from);
}

// An address can occur in several repositories. All of them are listed, but the names, counts and
// times come from the first one in estate order.
ojson ip_info(const Estate& e, const std::string& ip, const std::vector<int64_t>& repo_ids) {
  uint32_t addr = 0;
  if (!parse_ipv4(ip, addr)) throw QueryError(400, "Invalid IP address: " + ip);
  ojson repos = ojson::array();
  const Repository* first = nullptr;
  const Host* host = nullptr;
  for (int ri : repo_scope(e, repo_ids)) {
    const Repository& r = e.repos[ri];
    const int hi = find_host(r, addr);
    // The index is tested first, since a negative one must not reach the hosts. A host that is
    // stored but no longer present is treated as not found.
    if (hi < 0 || !present(r, r.hosts[hi])) continue;
    repos.push_back(repo_ref(r));
    if (!first) {
      first = &r;
      host = &r.hosts[hi];
    }
  }
  // Thrown only after each repository in scope was searched, so one miss does not end the query.
  if (!first) throw QueryError(404, "IP address " + ip + " was not found in the cumulative database");
  const Repository& r = *first;
  const Host& h = *host;
  const SeverityCounts sc = severity_counts(e, r, h);
  const int64_t la = last_auth_run(e, r, h), lu = last_unauth_run(e, r, h);
  int total = 0;
  for (int c : sc.c) total += c;
  ojson o;
  o["ip"] = ip_text(h.ip);
  o["uuid"] = "";
  o["repositories"] = std::move(repos);
  o["score"] = str(sc.score());
  o["total"] = str(total);
  o["severityInfo"] = str(sc.c[0]);
  o["severityLow"] = str(sc.c[1]);
  o["severityMedium"] = str(sc.c[2]);
  o["severityHigh"] = str(sc.c[3]);
  o["severityCritical"] = str(sc.c[4]);
  o["macAddress"] = mac_address(r, h);
  o["policyName"] = "";
  o["pluginSet"] = "";
  o["netbiosName"] = netbios_name(r, h);
  o["dnsName"] = dns_name(r, h);
  o["osCPE"] = os_cpe(h);
  o["os"] = os_name(h);
  o["biosGUID"] = "";
  o["lastScan"] = time_text(std::max(la, lu));
  o["lastAuthRun"] = time_text(la);
  o["lastUnauthRun"] = time_text(lu);
  // The 5.8 shape has neither member. In the others lastSeen carries the same value as lastScan.
  if (!e.params.shape_58) {
    o["firstSeen"] = time_text(first_seen(e, r, h));
    o["lastSeen"] = time_text(std::max(la, lu));
  }
  o["hasPassive"] = "No";
  o["hasCompliance"] = "No";
  o["links"] = ojson::array();
  return o;
}

}  // namespace sim
