#pragma once
// How a reply travels: compressed with gzip when the request's
// Accept-Encoding names it, and held to a set bandwidth shared by every
// connection, as one link to a remote server would be.
#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace sim {

class Wire {
 public:
  // bandwidth_mbit 0: no limit. gzip false: never compressed.
  explicit Wire(int bandwidth_mbit, bool gzip = true) : bandwidth_mbit_(bandwidth_mbit), gzip_(gzip) {}

  // Encodes a whole prepared body when asked (the body as it goes out).
  void encode(const httplib::Request& req, httplib::Response& res) const;
  // Waits until `bytes` have had their turn on the link.
  void wait_for_link(std::size_t bytes);

 private:
  int bandwidth_mbit_;
  bool gzip_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point link_free_{};
};

// Analysis replies as they went out (encoded), for a repeated query while the
// estate stays as it was: the server's own work then costs nothing, as on a
// server with cores of its own, and a benchmark on one machine measures the
// client. Off unless given a size.
class ReplyCache {
 public:
  explicit ReplyCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  bool enabled() const { return max_bytes_ > 0; }
  // The key of a request whose reply may be kept; empty when none may.
  static std::string key_of(const httplib::Request& req, int access);
  // Fills res from a kept reply; false when none is kept.
  bool fetch(const std::string& key, httplib::Response& res);
  void keep(const std::string& key, const httplib::Response& res);
  // The estate changed: nothing kept holds any more.
  void clear();

 private:
  struct Kept {
    std::string body, content_type, content_encoding;
  };
  std::size_t max_bytes_;
  std::mutex mu_;
  std::map<std::string, Kept> kept_;  // guarded by mu_
  std::size_t bytes_ = 0;             // guarded by mu_
};

// Whether an Accept-Encoding value accepts gzip (a q=0 refuses it).
bool accepts_gzip(const std::string& accept_encoding);

// gzip of `text` (fast level: the simulator shares the machine with its client).
std::string gzip(const std::string& text);

}  // namespace sim
