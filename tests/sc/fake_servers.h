#pragma once
// Small stand-ins for a Tenable.sc server on 127.0.0.1, for the client tests:
// an HTTP(S) server that records every request and answers through a handler,
// and a raw TCP listener that counts connections and misbehaves on purpose.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tallywick/sc/client.h"

namespace clienttest {

using tallywick::sc::ordered_json;

struct Recorded {
  std::string method;
  std::string path;    // decoded path without the query
  std::string target;  // raw request target, query included
  std::string body;
  httplib::Headers headers;
  int remote_port = 0;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const;
};

// Key pair and certificate for 127.0.0.1, made by the openssl command in a temp dir.
struct TlsFiles {
  std::filesystem::path dir, cert, key;
};
const TlsFiles& self_signed_cert();

class FakeSc {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit FakeSc(Handler handler, const TlsFiles* tls = nullptr);
  ~FakeSc();
  FakeSc(const FakeSc&) = delete;

  int port() const { return port_; }
  std::string url() const;
  std::vector<Recorded> requests() const;
  std::size_t request_count() const;
  // Settings pointing at this server with the fake test keys.
  tallywick::sc::ScCreds creds() const;

 private:
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
};

// Answers with a JSON value (compact) and status.
void send_json(httplib::Response& res, const ordered_json& body, int status = 200);
// The usual envelope: {"type":"regular","response":<response>,"error_code":0}.
ordered_json envelope(const ordered_json& response);
// A handler that answers every request with the same status and body.
FakeSc::Handler fixed(int status, std::string body, std::string content_type = "application/json");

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

}  // namespace clienttest
