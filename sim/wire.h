#pragma once
// How a reply travels: compressed with gzip when the request's
// Accept-Encoding names it, and held to a set bandwidth shared by every
// connection, as one link to a remote server would be.
#include <chrono>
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

  // Encodes a whole prepared body when asked and waits its turn on the link.
  // Returns the bytes that go out (the body as sent).
  std::size_t send(const httplib::Request& req, httplib::Response& res);

 private:
  int bandwidth_mbit_;
  bool gzip_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point link_free_{};
};

// Whether an Accept-Encoding value accepts gzip (a q=0 refuses it).
bool accepts_gzip(const std::string& accept_encoding);

// gzip of `text` (fast level: the simulator shares the machine with its client).
std::string gzip(const std::string& text);

}  // namespace sim
