#pragma once
// A misbehaving peer below HTTP, for the client's transport tests: a raw TCP
// listener on 127.0.0.1 that holds connections, answers with fixed bytes, or
// hands each socket to the test. Not a Tenable.sc stand-in: that is
// support/sc_standin.h.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace twtest {

// A TCP listener on 127.0.0.1. Hold: accepts and never answers. Reply: writes
// `raw` after reading the request head, then closes. Custom: runs `handler`
// on each accepted socket, one connection after another, and closes it after.
class RawServer {
 public:
  enum class Mode { Hold, Reply, Custom };
  using Handler = std::function<void(int fd)>;
  explicit RawServer(Mode mode, std::string raw = "", Handler handler = {});
  explicit RawServer(Handler handler) : RawServer(Mode::Custom, "", std::move(handler)) {}
  ~RawServer();
  RawServer(const RawServer&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  void loop();
  Mode mode_;
  std::string raw_;
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// One request read from a raw socket: its head (request line and headers)
// and as much body as its Content-Length says. Empty head when the peer
// closed or nothing came within two seconds.
struct RawRequest {
  std::string head;
  std::string body;
  std::string method() const { return head.substr(0, head.find(' ')); }
};
// `pending` carries bytes read beyond one request over to the next.
RawRequest read_raw_request(int fd, std::string& pending);
// Writes all of `data`; false once the peer is gone.
bool write_all(int fd, const std::string& data);

}  // namespace twtest
