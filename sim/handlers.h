/*
 * Keeps the simulator's running state in one object: options, estate, cached views and replies,
 * and the request log. The endpoint methods share one signature, so serve_rest can take any of
 * them as a member pointer, along with whether the call needs repository rights. Each connection
 * runs on its own thread, hence the mutexes and the atomic counter.
 */
#pragma once
// The HTTP face of the simulator: routes, key checks, the reply envelope,
// fault injection around every /rest/ request and the request log.
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "estate.h"
#include "options.h"
#include "queries.h"
#include "wire.h"

namespace httplib {
// The bare names suffice for references and pointers here; code that touches their members must
// include httplib.h itself.
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace sim {

class Service {
 public:
  explicit Service(const Options& opt);
  void install(httplib::Server& svr);

 private:
  enum class Access { Missing, Invalid, Full, Limited };
  using Handler = void (Service::*)(const httplib::Request&, httplib::Response&, Access);

  Access access_of(const httplib::Request& req) const;
  // Returns the entry's sequence number.
  int64_t log_request(const httplib::Request& req, Access a);
  // Takes the number that log_request returned, so the entry has to exist before its reply's size
  // can be noted.
  void log_reply(int64_t seq, std::size_t bytes, bool gzipped);
  void serve_rest(const httplib::Request& req, httplib::Response& res, Handler h, bool needs_repo_rights);

  void get_system(const httplib::Request&, httplib::Response&, Access);
  void get_status(const httplib::Request&, httplib::Response&, Access);
  void get_current_user(const httplib::Request&, httplib::Response&, Access);
  void get_repositories(const httplib::Request&, httplib::Response&, Access);
  void post_analysis(const httplib::Request&, httplib::Response&, Access);
  void get_ip_info(const httplib::Request&, httplib::Response&, Access);
  void get_zones(const httplib::Request&, httplib::Response&, Access);
  void get_scans(const httplib::Request&, httplib::Response&, Access);
  void get_scan_results(const httplib::Request&, httplib::Response&, Access);
  void delete_scan_result(const httplib::Request&, httplib::Response&, Access);
  void not_found(const httplib::Request&, httplib::Response&, Access);

  Options opt_;
  std::atomic<int> deletes_answered_{0};
  int64_t licensed_ips_;
  std::shared_mutex estate_mu_;
  Estate estate_;
  ViewCache views_;
  Wire wire_;
  ReplyCache replies_;

  std::mutex log_mu_;
  std::vector<ojson> log_;
  int64_t log_seq_ = 0;
};

}  // namespace sim
