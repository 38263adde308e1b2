/*
 * Routes HTTP requests to the simulated estate and wraps the results in the server's JSON
 * envelope. A REST request is logged, delayed, tried against the path faults, checked for its key,
 * then answered from the reply cache or by a handler; after that it is encoded, held for the link
 * and logged again with its size. Handlers that read the estate share a lock, while deletion and
 * reset take it exclusively and drop the cached views and replies before letting go. The /_sim/
 * routes bypass that path, so they need no key and do not appear in the request log.
 */
#include "handlers.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <regex>
#include <thread>

#include "faults.h"
#include "recent_imports.h"
#include "replies.h"

namespace sim {
namespace {

using json = nlohmann::json;

int64_t unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

// Bytes that are not valid UTF-8 are replaced instead of making the dump throw. This matters for
// the request log, which holds bodies and headers exactly as clients sent them.
std::string dump(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }

ojson envelope(ojson response, int code = 0, const std::string& msg = "") {
  ojson o;
  o["type"] = "regular";
  o["response"] = std::move(response);
  o["error_code"] = code;
  o["error_msg"] = msg;
  o["warnings"] = ojson::array();
  o["timestamp"] = unix_now();
  return o;
}

// The envelope around a `response` that is already JSON text.
std::string envelope_text(const std::string& response_json) {
  // The text is spliced in without being parsed again. The members must stay in step with
  // envelope(), because clients get either form depending on the handler.
  return R"({"type":"regular","response":)" + response_json +
         R"(,"error_code":0,"error_msg":"","warnings":[],"timestamp":)" + std::to_string(unix_now()) + "}";
}

void send_json(httplib::Response& res, int status, const ojson& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

// The real server's error codes differ by cause; clients only look at the status.
int error_code_for(int status) {
  switch (status) {
    case 400: return 143;
    case 401: return 74;
    case 403: return 146;
    case 404: return 147;
    case 405: return 148;
    default: return 1;
  }
}

void send_error(httplib::Response& res, int status, const std::string& msg, int code = 0) {
  // A code of 0 means "choose by status", so 404 without a code carries 147. An envelope with a
  // real error_code of 0 therefore has to be built directly, as serve_rest does for refused keys
  // in the 6.x shape.
  send_json(res, status, envelope("", code ? code : error_code_for(status), msg));
}

bool is_result_query(const httplib::Request& req) {
  if (req.path != "/rest/analysis") return false;
  const json body = json::parse(req.body, nullptr, false);
  // A malformed body parses to a discarded value, which is not an object and so gives false here
  // instead of an exception. The object test must come first because value() throws on other JSON
  // types.
  return body.is_object() && body.value("sourceType", json()) == "individual";
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

const std::regex kScanResultPath("^/rest/scanResult/[^/]+$");

bool is_known_path(const std::string& path) {
  static const char* const known[] = {"/rest/system", "/rest/currentUser", "/rest/repository", "/rest/analysis",
                                      "/rest/ipInfo", "/rest/zone",        "/rest/scanResult", "/rest/scan"};
  for (const char* k : known)
    if (path == k) return true;
  return std::regex_match(path, kScanResultPath);
}

}  // namespace

Service::Service(const Options& opt)
    : opt_(opt), estate_(generate_estate(opt.estate)), wire_(opt.bandwidth_mbit, !opt.no_gzip),
      replies_(static_cast<std::size_t>(opt.cache_replies_mb) << 20) {
  // Worked out once from the fresh estate unless the options set it, and kept from then on:
  // neither deletions nor a reset change the licensed number.
  licensed_ips_ = opt.licensed_ips ? *opt.licensed_ips : default_licensed_ips(estate_);
}

// Splits the header at semicolons and compares both parts with the configured key pairs. Missing
// means there is no header at all; a header lacking either part is Invalid. Unknown parts are
// ignored, and a repeated part overrides the earlier one. Blanks around a part are trimmed, but
// not those around its "=".
Service::Access Service::access_of(const httplib::Request& req) const {
  if (!req.has_header("X-ApiKey")) return Access::Missing;
  // "accesskey=K; secretkey=S"
  std::string access, secret;
  bool seen_access = false, seen_secret = false;
  const std::string v = req.get_header_value("X-ApiKey");
  size_t at = 0;
  // Without a further semicolon, semi becomes v.size() and the next start lies one past it, which
  // ends the loop. An empty header value still makes one pass and finds nothing.
  while (at <= v.size()) {
    size_t semi = v.find(';', at);
    if (semi == std::string::npos) semi = v.size();
    const std::string part = trim(v.substr(at, semi - at));
    const size_t eq = part.find('=');
    if (eq != std::string::npos) {
      const std::string k = part.substr(0, eq), val = part.substr(eq + 1);
      if (k == "accesskey") access = val, seen_access = true;
      else if (k == "secretkey") secret = val, seen_secret = true;
    }
    at = semi + 1;
  }
  if (!seen_access || !seen_secret) return Access::Invalid;
  if (access == opt_.access_key && secret == opt_.secret_key) return Access::Full;
  // Without a configured limited key this test is skipped; otherwise an empty accesskey could
  // equal the empty option.
  if (!opt_.limited_access_key.empty() && access == opt_.limited_access_key && secret == opt_.limited_secret_key)
    return Access::Limited;
  return Access::Invalid;
}

int64_t Service::log_request(const httplib::Request& req, Access a) {
  // Indexed by the numeric value of Access, so the order here must follow the enum.
  static const char* const names[] = {"missing", "invalid", "full", "limited"};
  ojson e;
  std::lock_guard lock(log_mu_);
  e["seq"] = ++log_seq_;
  e["time"] = unix_now();
  e["method"] = req.method;
  e["target"] = req.target;
  e["path"] = req.path;
  e["body"] = req.body;
  e["content_type"] = req.get_header_value("Content-Type");
  e["accept"] = req.get_header_value("Accept");
  e["user_agent"] = req.get_header_value("User-Agent");
  e["auth"] = names[static_cast<int>(a)];  // which key matched, never the key itself
  e["accept_encoding"] = req.get_header_value("Accept-Encoding");
  // At 200000 entries the older 100000 are dropped in one go, which spares shifting the log on
  // each request. Sequence numbers carry on regardless.
  if (log_.size() >= 200000) log_.erase(log_.begin(), log_.begin() + 100000);
  log_.push_back(std::move(e));
  return log_seq_;
}

// Adds the reply's size to the entry log_request made. The search starts at the newest entry
// because the match is usually near the end. If the entry was trimmed or cleared meanwhile,
// nothing is recorded.
void Service::log_reply(int64_t seq, std::size_t bytes, bool gzipped) {
  std::lock_guard lock(log_mu_);
  for (auto it = log_.rbegin(); it != log_.rend(); ++it)
    if ((*it)["seq"] == seq) {
      (*it)["reply_bytes"] = bytes;
      (*it)["gzip"] = gzipped;
      return;
    }
}

// The order of the steps decides which answer wins: a path fault comes before the key check, an
// unknown path gets its 404 or 405 whatever the key, and rights are checked before the cache is
// asked. The delay is slept with no lock held, so slow answers do not hold up other requests.
void Service::serve_rest(const httplib::Request& req, httplib::Response& res, Handler h, bool needs_repo_rights) {
  const Access a = access_of(req);
  const int64_t seq = log_request(req, a);
  const auto& f = opt_.faults;
  if (f.latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.latency_ms));
  bool cached = false;  // the body is already as it goes out
  if (!apply_path_faults(f, req.path, res)) {
    if (h == &Service::not_found) {
      not_found(req, res, a);
    } else if ((a == Access::Missing || a == Access::Invalid) && opt_.estate.shape_6) {
      // As a 6.x server refuses bad keys: 403, an envelope without a code or words, labelled HTML.
      res.status = 403;
      res.set_content(dump(envelope("", 0, "")), "text/html");
    } else if (a == Access::Missing || a == Access::Invalid) {
      send_error(res, 401, a == Access::Missing ? "Authentication required: no X-ApiKey header"
                                                : "Invalid login credentials: the API key was not accepted");
    } else if (needs_repo_rights && a == Access::Limited && opt_.estate.shape_6 && is_result_query(req)) {
      send_error(res, 403, "Group #15 does not have access to the Repository that contains the scan result.\n", 146);
    } else if (needs_repo_rights && a == Access::Limited) {
      send_error(res, 403, "You do not have permission to perform this action");
    } else {
      // The access level is part of the key, so replies are looked up per level. An empty key
      // means the request goes to its handler and the reply is not kept.
      const std::string key = replies_.enabled() ? ReplyCache::key_of(req, static_cast<int>(a)) : std::string();
      if (!key.empty() && replies_.fetch(key, res)) {
        cached = true;
      } else {
        // Query errors are turned into replies here, so they keep their own status and code and
        // still pass through encoding and the reply log. Other exceptions leave this function and
        // reach the server's exception handler.
        try {
          (this->*h)(req, res, a);
        } catch (const QueryError& e) {
          send_error(res, e.status, e.what(), e.code);
        }
        if (!key.empty()) {
          // Encoding comes before keeping, so the cache stores the body as it goes out. The cached
          // flag then prevents a second encoding below, on a hit as well as on a fresh reply.
          wire_.encode(req, res);
          cached = true;
          replies_.keep(key, res);
        }
      }
    }
  }
  if (!cached) wire_.encode(req, res);
  // The size must be read before make_trickle, which moves the body out of the reply.
  const std::size_t bytes = res.body.size();
  wire_.wait_for_link(bytes);
  log_reply(seq, bytes, res.get_header_value("Content-Encoding") == "gzip");
  if (any_matches(f.trickle_paths, req.path)) make_trickle(res, f.trickle_interval_ms);
}

void Service::get_system(const httplib::Request&, httplib::Response& res, Access) {
  std::shared_lock lock(estate_mu_);
  send_json(res, 200, envelope(system_info(estate_, licensed_ips_)));
}

void Service::get_status(const httplib::Request&, httplib::Response& res, Access) {
  std::shared_lock lock(estate_mu_);
  send_json(res, 200, envelope(status_info(estate_, licensed_ips_)));
}

void Service::get_current_user(const httplib::Request&, httplib::Response& res, Access a) {
  // No lock is needed here, as the answer depends on the access level and not on the estate.
  send_json(res, 200, envelope(current_user(a == Access::Limited)));
}

void Service::get_repositories(const httplib::Request& req, httplib::Response& res, Access) {
  std::shared_lock lock(estate_mu_);
  send_json(res, 200, envelope(repository_list(estate_, parse_fields(req.get_param_value("fields")))));
}

void Service::post_analysis(const httplib::Request& req, httplib::Response& res, Access) {
  const json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) throw QueryError(400, "The request body is not valid JSON");
  const AnalysisRequest q = parse_analysis(body, opt_.estate.shape_6);
  // Simulated page and count failures apply to cumulative address queries naming exactly one
  // repository. A window of 0 to 1 gives page 0 and is looked up in fail_counts; 1000 to 2000
  // gives page 2 and is looked up in fail_pages. All this happens before the lock is taken.
  if (q.tool == "sumip" && q.scan_result_id == 0 && q.repo_ids.size() == 1) {
    auto it = opt_.faults.fail_pages.find(q.repo_ids[0]);
    const int64_t page = page_number(q.start, q.end);
    if (page == 0 && opt_.faults.fail_counts.count(q.repo_ids[0])) {
      send_error(res, 500, "Simulated failure of the count of repository " + std::to_string(q.repo_ids[0]));
      return;
    }
    if (it != opt_.faults.fail_pages.end() && page > 0 && it->second.count(page)) {
      send_error(res, 500, "Simulated failure of page " + std::to_string(page) + " of repository " +
                               std::to_string(q.repo_ids[0]));
      return;
    }
  }
  if (q.scan_result_id > 0 && opt_.faults.fail_results.count(q.scan_result_id)) {
    send_error(res, 500, "Simulated failure of scan result " + std::to_string(q.scan_result_id));
    return;
  }
  std::shared_lock lock(estate_mu_);
  // A result id decides first, whatever the tool; without one, sumip reads the cumulative data and
  // any other tool is run as vulndetails.
  const std::string out = q.scan_result_id > 0 ? run_sumip_result(estate_, q)
                          : q.tool == "sumip"  ? run_sumip(estate_, views_, q)
                                               : run_vulndetails(estate_, q);
  res.status = 200;
  res.set_content(envelope_text(out), "application/json");
}

void Service::get_ip_info(const httplib::Request& req, httplib::Response& res, Access) {
  if (!req.has_param("ip")) throw QueryError(400, "Missing parameter: ip");
  std::vector<int64_t> ids;
  for (const auto& f : parse_fields(req.get_param_value("repositoryIDs"))) {
    // Eighteen digits always fit into int64_t, whose largest value has nineteen, so stoll cannot
    // overflow.
    if (f.size() > 18 || f.find_first_not_of("0123456789") != std::string::npos)
      throw QueryError(400, "Invalid repositoryIDs: " + f);
    ids.push_back(std::stoll(f));
  }
  std::shared_lock lock(estate_mu_);
  send_json(res, 200, envelope(ip_info(estate_, req.get_param_value("ip"), ids)));
}

void Service::get_zones(const httplib::Request& req, httplib::Response& res, Access) {
  send_json(res, 200, envelope(zone_list(parse_fields(req.get_param_value("fields")))));
}

void Service::get_scans(const httplib::Request& req, httplib::Response& res, Access) {
  std::shared_lock lock(estate_mu_);
  send_json(res, 200, envelope(scan_list(estate_, parse_fields(req.get_param_value("fields")))));
}

void Service::get_scan_results(const httplib::Request& req, httplib::Response& res, Access) {
  std::shared_lock lock(estate_mu_);
  send_json(res, 200, envelope(scan_result_list(estate_, parse_fields(req.get_param_value("fields")))));
}

void Service::delete_scan_result(const httplib::Request& req, httplib::Response& res, Access) {
  const std::string id_text = req.matches[1];
  const bool numeric = !id_text.empty() && id_text.size() <= 18 && id_text.find_first_not_of("0123456789") == std::string::npos;
  std::unique_lock lock(estate_mu_);
  // The numeric test must stay on the left: it keeps stoll from throwing on text or overlong ids,
  // which get the same 404 as an unknown id. Deleting an id a second time also ends here, with the
  // caches untouched.
  if (!numeric || !delete_result(estate_, std::stoll(id_text)))
    throw QueryError(404, "Scan Result #" + id_text + " not found");
  // Both caches are dropped while the exclusive lock is still held, so a reader that gets the lock
  // next cannot meet a view built from the deleted result.
  views_.invalidate();
  replies_.clear();
  ++deletes_answered_;
  send_json(res, 200, envelope(""));
}

void Service::not_found(const httplib::Request& req, httplib::Response& res, Access) {
  if (is_known_path(req.path)) send_error(res, 405, "Method " + req.method + " is not allowed on " + req.path);
  else send_error(res, 404, "Unknown resource " + req.path);
}

void Service::install(httplib::Server& svr) {
  // The logger runs once a reply is written: the deletion's answer reaches
  // the client before the process goes.
  if (opt_.faults.exit_after_deletes > 0)
    svr.set_logger([this](const httplib::Request&, const httplib::Response&) {
      // The counter rises in the handler, before the answer is written, and parallel deletions can
      // push it past the limit; hence >= and not ==. std::_Exit flushes no streams, so the
      // std::endl is what gets the message out.
      if (deletes_answered_ >= opt_.faults.exit_after_deletes) {
        std::cout << "tallywick-sim: exiting after " << deletes_answered_.load() << " deletions" << std::endl;
        std::_Exit(0);
      }
    });
  // The wrappers capture this, so the Service must outlive the server. The rights flag marks the
  // routes that the limited user is refused.
  auto route = [this](Handler h, bool rights) {
    return [this, h, rights](const httplib::Request& req, httplib::Response& res) { serve_rest(req, res, h, rights); };
  };
  svr.Get("/rest/system", route(&Service::get_system, false));
  svr.Get("/rest/status", route(&Service::get_status, false));
  svr.Get("/rest/currentUser", route(&Service::get_current_user, false));
  svr.Get("/rest/repository", route(&Service::get_repositories, true));
  svr.Post("/rest/analysis", route(&Service::post_analysis, true));
  svr.Get("/rest/ipInfo", route(&Service::get_ip_info, true));
  svr.Get("/rest/zone", route(&Service::get_zones, false));
  svr.Get("/rest/scanResult", route(&Service::get_scan_results, false));
  svr.Get("/rest/scan", route(&Service::get_scans, false));
  svr.Delete(R"(/rest/scanResult/([^/]+))", route(&Service::delete_scan_result, true));

  svr.Get("/_sim/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(log_mu_);
    send_json(res, 200, ojson(log_));
  });
  svr.Delete("/_sim/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(log_mu_);
    const size_t n = log_.size();
    // The sequence counter is left alone, so a request still in progress cannot mark a later entry
    // as its own.
    log_.clear();
    send_json(res, 200, ojson{{"cleared", n}});
  });
  svr.Get("/_sim/state", [this](const httplib::Request&, httplib::Response& res) {
    std::shared_lock lock(estate_mu_);
    send_json(res, 200, sim_state(estate_, licensed_ips_));
  });
  svr.Get("/_sim/freed", [this](const httplib::Request& req, httplib::Response& res) {
    std::shared_lock lock(estate_mu_);
    send_json(res, 200, freed_by(estate_, parse_fields(req.get_param_value("ids"))));
  });
  svr.Get("/_sim/arrivals", [this](const httplib::Request&, httplib::Response& res) {
    std::shared_lock lock(estate_mu_);
    send_json(res, 200, arrivals_of(estate_));
  });
  svr.Post("/_sim/reset", [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(estate_mu_);
    // The same parameters and seed give the same estate again, with deleted results restored. The
    // request log and the count of answered deletions are not reset.
    estate_ = generate_estate(opt_.estate);
    views_.invalidate();
    replies_.clear();
    send_json(res, 200, sim_state(estate_, licensed_ips_));
  });

  // Everything else: 404 (405 for a known path with another method), still logged.
  auto fallback = [this, route](const httplib::Request& req, httplib::Response& res) {
    // Unknown simulator paths are answered directly, so a mistyped control request stays out of
    // the log and meets no delay or fault.
    if (req.path.rfind("/_sim/", 0) == 0) {
      send_error(res, 404, "Unknown resource " + req.path);
      return;
    }
    route(&Service::not_found, false)(req, res);
  };
  // The server tries patterns in the order they were registered, so these catch-alls must come
  // after the specific routes or they would take their requests.
  svr.Get(".*", fallback);
  svr.Post(".*", fallback);
  svr.Delete(".*", fallback);
  svr.Put(".*", fallback);
  svr.Patch(".*", fallback);

  // Catches what serve_rest lets through. Such a request keeps its log entry but gets no
  // reply_bytes, because the exception skipped log_reply.
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    send_error(res, 500, "Simulator failure: " + what);
  });
}

}  // namespace sim
