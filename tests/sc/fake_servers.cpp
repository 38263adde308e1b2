/*
 * Runs small servers on loopback, each on a thread of its own, so that a real client can be tested
 * against chosen replies. FakeSc speaks HTTP or HTTPS: it stores each request it routes under a
 * mutex and then lets a handler answer, while tests read copies of the stored list. RawServer
 * works on bare sockets and can stay silent, send fixed bytes or pass the socket to a handler,
 * which can use read_raw_request and write_all. Both constructors return once the port is open,
 * and both destructors stop and join the thread before the state it uses goes away.
 */
#include "fake_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "support/test_env.h"

namespace clienttest {
namespace {

// The client honours proxy variables; keep every test request on loopback.
const bool kNoProxy = [] {
  // Changing the environment is not thread-safe, so it happens in a static initializer and not in
  // the middle of a test with server threads running.
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY"})
    unsetenv(v);
  return true;
}();

}  // namespace

// An absent header and one with an empty value both give an empty string; has_header tells them
// apart.
std::string Recorded::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// The static local runs openssl once per process and later calls share the files. If that run
// throws, the next call tries again.
const TlsFiles& self_signed_cert() {
  static const TlsFiles files = [] {
    TlsFiles f;
    f.dir = twtest::make_temp_dir("tw-tls-");
    f.cert = f.dir / "cert.pem";
    f.key = f.dir / "key.pem";
    // The key is left without a passphrase so that the server can load it unattended. The address
    // is also given as a subjectAltName, because clients match an IP address against that entry.
    auto r = twtest::run("/usr/bin/openssl",
                         {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f.key.string(),
                          "-out", f.cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                          "subjectAltName=IP:127.0.0.1"});
    if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
    return f;
  }();
  return files;
}

FakeSc::FakeSc(Handler handler, const TlsFiles* tls) : tls_(tls != nullptr) {
  if (tls)
    svr_ = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
  else
    svr_ = std::make_unique<httplib::Server>();
  // Only SO_REUSEADDR: the library default also sets SO_REUSEPORT.
  svr_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // An idle kept-alive connection ends after one second, which limits how long it can hold up the
  // destructor.
  svr_->set_keep_alive_timeout(1);
  // The request is stored before the handler answers, so a test that has its reply will also find
  // the request in the list.
  auto record = [this, handler](const httplib::Request& req, httplib::Response& res) {
    {
      // The lock ends with this inner block. A handler may therefore call requests() itself, which
      // would deadlock if the mutex were still held.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back({req.method, req.path, req.target, req.body, req.headers, req.remote_port});
    }
    handler(req, res);
  };
  svr_->Get(".*", record);
  svr_->Post(".*", record);
  svr_->Delete(".*", record);
  svr_->Put(".*", record);
  // The system picks a free port, and binding comes before the thread starts so that url() is
  // right as soon as the constructor returns.
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server could not bind");
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  // stop() does nothing before the loop runs, so wait for it.
  while (!svr_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeSc::~FakeSc() {
  // Stopping makes the listening call return, and the join then waits for it. Both must come
  // before the members are destroyed, since the thread still uses the server, the mutex and the
  // list.
  svr_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeSc::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<Recorded> FakeSc::requests() const {
  // Returns a copy made under the lock, so the caller can walk through it while further requests
  // arrive.
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::size_t FakeSc::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

RawRequest read_raw_request(int fd, std::string& pending) {
  RawRequest r;
  char buf[4096];
  auto fill = [&] {
    pollfd q{fd, POLLIN, 0};
    // The two seconds apply to each wait for data, not to the request as a whole.
    if (::poll(&q, 1, 2000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  // Looks at the leftover bytes first, so a request that already arrived with the previous one
  // needs no further read.
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return r;
  r.head = pending.substr(0, end);
  pending.erase(0, end + 4);
  std::size_t length = 0;
  std::string lower = r.head;
  // Header names may come in any case, so the search runs on a lower-cased copy. The cast matters
  // because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lower.find("\r\ncontent-length:");
  // 17 is the length of the searched text, line break and colon included. From "content-length:
  // 15" stoul skips the blank and gives 15; without the header the length stays 0.
  if (at != std::string::npos) length = std::stoul(lower.substr(at + 17));
  while (pending.size() < length)
    if (!fill()) break;
  r.body = pending.substr(0, length);
  // When the peer stopped early there are fewer bytes than announced, and the body is whatever
  // came.
  pending.erase(0, std::min(length, pending.size()));
  return r;
}

bool write_all(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    // One send may take just part of the data, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal that would end the
    // test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

tallywick::sc::ScCreds FakeSc::creds() const { return creds_for(url()); }

tallywick::sc::ScCreds creds_for(const std::string& url, bool verify_tls) {
  tallywick::sc::ScCreds c;
  c.url = url;
  c.access_key = "test-access";
  c.secret_key = "test-secret";
  c.verify_tls = verify_tls;
  return c;
}

void send_json(httplib::Response& res, const ordered_json& body, int status) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

ordered_json envelope(const ordered_json& response) {
  // The ordered object keeps members as they were inserted, so the text always reads type,
  // response, error_code.
  ordered_json e = ordered_json::object();
  e["type"] = "regular";
  e["response"] = response;
  e["error_code"] = 0;
  return e;
}

FakeSc::Handler fixed(int status, std::string body, std::string content_type) {
  // Captures copies, because the handler runs long after the arguments of this call are gone.
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type.c_str());
  };
}

RawServer::RawServer(Mode mode, std::string raw, Handler handler)
    : mode_(mode), raw_(std::move(raw)), handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("raw server could not listen");
  // The port was left at zero for the system to choose, so the real number has to be asked back
  // from the socket.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { loop(); });
}

RawServer::~RawServer() {
  // The loop sees the flag at its next turn. The held sockets are closed after the join, when no
  // other thread touches the list, so it needs no lock.
  stop_ = true;
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
}

void RawServer::loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waiting in steps of 50 milliseconds lets the loop notice the stop flag even when nobody
    // connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    if (mode_ == Mode::Hold) {
      // Kept open on purpose: closing it would give the client an end of connection instead of
      // silence.
      held_.push_back(fd);
      continue;
    }
    if (mode_ == Mode::Custom) {
      if (handler_) handler_(fd);
      ::close(fd);
      continue;
    }
    // Read up to the end of the request head, then answer and hang up.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      // A peer that stalls for two seconds or closes ends the reading, but the fixed bytes are
      // sent all the same.
      if (::poll(&q, 1, 2000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    ::send(fd, raw_.data(), raw_.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

}  // namespace clienttest
