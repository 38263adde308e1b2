#include "tallywick/web/bounded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tallywick::web {
namespace {

using Clock = std::chrono::steady_clock;

// Set while the accepting thread runs a connection inline because every slot is taken.
thread_local bool t_refuse = false;
thread_local bool* t_close_after = nullptr;
thread_local int t_sock = -1;  // the connection this thread serves

const char* reason(int status) {
  switch (status) {
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace

// The open connections and which of them wait for a request (idle, or with
// its head still arriving) since when, and which are receiving a body how
// fast. When every slot is taken, the one that has waited longest (or whose
// body is slower than the bound) gives way: a flood of idle or slow sockets
// costs the flooder its own oldest connections, never the operator's next request.
class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(const ServerBounds& b) : min_rate_(b.min_body_bytes_per_second), grace_(b.body_grace) {}
  void add(int sock) {
    std::lock_guard<std::mutex> lk(m_);
    conns_[sock] = Entry{};
  }
  void remove(int sock) {
    std::lock_guard<std::mutex> lk(m_);
    conns_.erase(sock);
  }
  void waiting(int sock, bool yes) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = conns_.find(sock);
    if (it == conns_.end()) return;
    if (yes && !it->second.waiting) it->second.since = Clock::now();
    it->second.waiting = yes;
  }
  // A body began arriving at `since` and `bytes` of it are in; `done` once it is whole.
  void body(int sock, Clock::time_point since, std::size_t bytes, bool done) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = conns_.find(sock);
    if (it == conns_.end()) return;
    it->second.in_body = !done;
    it->second.body_since = since;
    it->second.body_bytes = bytes;
  }
  // Shuts down the connection waiting longest; its thread then ends on its own.
  // The socket stays open until its thread removes it, so no reused number is hit.
  bool evict_longest_waiting() {
    std::lock_guard<std::mutex> lk(m_);
    auto victim = conns_.end();
    const auto now = Clock::now();
    Clock::time_point victim_since{};
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->second.evicted) continue;
      std::optional<Clock::time_point> since;
      if (it->second.waiting) since = it->second.since;
      else if (it->second.in_body && slow_body(it->second, now)) since = it->second.body_since;
      if (since && (victim == conns_.end() || *since < victim_since)) {
        victim = it;
        victim_since = *since;
      }
    }
    // Under a flood every slot may hold a body still in its grace; one that has
    // not even brought what the grace allows gives way before the newcomer is refused.
    if (victim == conns_.end())
      for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        const Entry& e = it->second;
        if (e.evicted || !e.in_body || !behind_grace(e)) continue;
        if (victim == conns_.end() || e.body_since < victim_since) {
          victim = it;
          victim_since = e.body_since;
        }
      }
    if (victim == conns_.end()) return false;
    victim->second.evicted = true;
    ::shutdown(victim->first, SHUT_RDWR);
    return true;
  }

 private:
  struct Entry {
    bool waiting = false;
    bool evicted = false;
    Clock::time_point since = Clock::now();
    bool in_body = false;
    Clock::time_point body_since{};
    std::size_t body_bytes = 0;
  };
  bool slow_body(const Entry& e, Clock::time_point now) const {
    auto elapsed = now - e.body_since;
    if (elapsed < grace_) return false;
    double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<double>(e.body_bytes) < static_cast<double>(min_rate_) * seconds;
  }
  bool behind_grace(const Entry& e) const {
    return static_cast<double>(e.body_bytes) < static_cast<double>(min_rate_) * std::chrono::duration<double>(grace_).count();
  }
  const std::size_t min_rate_;
  const std::chrono::milliseconds grace_;
  std::mutex m_;
  std::map<int, Entry> conns_;
};

namespace {

// One thread per connection, so a long page never holds up the others, up to
// a bound; beyond it a waiting connection gives way, and only when none waits
// is the newcomer refused on the caller's thread.
class BoundedThreads : public httplib::TaskQueue {
 public:
  BoundedThreads(int max, ConnectionRegistry& registry) : max_(max), registry_(registry) {}
  void enqueue(std::function<void()> fn) override {
    bool full = true;
    // Under a flood, the connections just accepted may not wait for their
    // request yet: look again for a moment before refusing the newcomer.
    const auto until = Clock::now() + kLookForRoom;
    while (true) {
      {
        std::lock_guard<std::mutex> lk(m_);
        full = active_ >= max_;
        // An evicted connection's thread ends within moments; a few more may
        // overlap it, never many.
        if (full && active_ < max_ + kEvictionOverlap && registry_.evict_longest_waiting()) full = false;
        if (!full) ++active_;
      }
      if (!full || Clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (full) {
      t_refuse = true;
      fn();
      t_refuse = false;
      return;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lk(m_);
      if (--active_ == 0) cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return active_ == 0; });
  }

 private:
  static constexpr int kEvictionOverlap = 32;
  static constexpr auto kLookForRoom = std::chrono::milliseconds(100);
  const int max_;
  ConnectionRegistry& registry_;
  std::mutex m_;
  std::condition_variable cv_;
  int active_ = 0;
};

// Milliseconds left until `deadline`, capped at `cap`; 0 when it has passed.
int wait_ms(Clock::time_point deadline, std::chrono::milliseconds cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min(left, cap).count());
}

bool wait_for(int sock, short events, int ms) {
  if (ms <= 0) return false;
  pollfd p{sock, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool iequals_prefix(const std::string& s, std::size_t at, const char* prefix) {
  for (std::size_t i = 0; prefix[i]; ++i) {
    if (at + i >= s.size()) return false;
    char c = s[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// The connection as the library reads and writes it. The head of each request
// is read (and bounded) by read_head() before the library parses it; the body
// and the answer go through read() and write() under the request's deadlines.
class ConnStream final : public httplib::Stream {
 public:
  enum class Head { ok, closed, line_too_long, too_large, timed_out };

  ConnStream(int sock, const ServerBounds& b, ConnectionRegistry& registry) : sock_(sock), b_(b), registry_(registry) {
    registry_.add(sock_);
  }
  ~ConnStream() { registry_.remove(sock_); }

  Head read_head() {
    if (body_open_) {  // a body left unread: this connection is not kept anyway
      body_open_ = false;
      registry_.body(sock_, body_since_, body_bytes_, true);
    }
    registry_.waiting(sock_, true);
    Head head = read_head_bytes();
    registry_.waiting(sock_, false);
    return head;
  }

 private:
  Head read_head_bytes() {
    buf_.erase(0, off_);
    off_ = 0;
    writing_ = false;
    if (buf_.empty()) {
      if (!wait_for(sock_, POLLIN, static_cast<int>(b_.idle_wait.count()))) return Head::closed;
      if (fill(Clock::now() + b_.io_pause) <= 0) return Head::closed;
    }
    auto start = Clock::now();
    content_length_ = 0;
    auto head_deadline = start + b_.head_deadline;
    request_deadline_ = start + b_.request_deadline;

    std::size_t scan = 0;  // start of the first line not yet looked at
    std::size_t lines = 0;
    bool request_line = true;
    while (true) {
      auto nl = buf_.find('\n', scan);
      if (nl == std::string::npos) {
        std::size_t partial = buf_.size() - scan;
        if (request_line && partial > b_.max_request_line) return Head::line_too_long;
        if (!request_line && (scan - header_start_) + partial > b_.max_header_bytes) return Head::too_large;
        ssize_t n = fill(head_deadline);
        if (n == 0) return Head::closed;
        if (n < 0) return Head::timed_out;
        continue;
      }
      std::size_t len = nl + 1 - scan;
      if (request_line) {
        if (len > b_.max_request_line) return Head::line_too_long;
        request_line = false;
        header_start_ = nl + 1;
        scan = nl + 1;
        continue;
      }
      if (len == 1 || (len == 2 && buf_[scan] == '\r')) {  // the blank line ends the head
        start_body(nl + 1);
        return Head::ok;
      }
      if (iequals_prefix(buf_, scan, "content-length:")) content_length_ = length_value(buf_.substr(scan + 15, len - 15));
      if (++lines > b_.max_header_lines || nl + 1 - header_start_ > b_.max_header_bytes) return Head::too_large;
      // Pages are never range-served: a Range header is dropped before the
      // library turns it into a multi-part answer of every range asked for.
      if (iequals_prefix(buf_, scan, "range:")) {
        buf_.erase(scan, len);
        --lines;
        continue;
      }
      scan = nl + 1;
    }
  }

 public:
  bool is_readable() const override {
    return off_ < buf_.size() || wait_for(sock_, POLLIN, wait_ms(request_deadline_, b_.io_pause));
  }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, static_cast<int>(b_.io_pause.count())); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
      ssize_t n = fill(request_deadline_);
      if (n <= 0) return n;
    }
    std::size_t n = std::min(size, buf_.size() - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  bool write_all(const std::string& data) {
    for (std::size_t at = 0; at < data.size();) {
      ssize_t n = write(data.data() + at, data.size() - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!writing_) {
      writing_ = true;
      write_budget_ = b_.write_deadline;
    }
    // Only the time spent waiting for the client to take the answer counts:
    // a streamed page may take minutes of our own work between two writes.
    auto before = Clock::now();
    auto cap = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(write_budget_), b_.io_pause);
    bool ready = wait_for(sock_, POLLOUT, static_cast<int>(cap.count()));
    write_budget_ -= Clock::now() - before;
    if (!ready) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

  bool close_requested = false;

 private:
  // Receives what is there (waiting until `deadline` at most, and no longer
  // than the pause bound at a time): bytes added, 0 at the end, -1 otherwise.
  ssize_t fill(Clock::time_point deadline) {
    if (!wait_for(sock_, POLLIN, wait_ms(deadline, b_.io_pause))) return -1;
    char chunk[16384];
    ssize_t n;
    do {
      n = ::recv(sock_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      if (body_open_) note_body(static_cast<std::size_t>(n));
    }
    return n;
  }

  // The stated length of a body, 0 when it states none that reads.
  static std::size_t length_value(const std::string& v) {
    std::size_t n = 0, digits = 0;
    for (char c : v) {
      if (c >= '0' && c <= '9') {
        if (++digits > 15) return 0;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        return 0;
      }
    }
    return n;
  }

  // The head ends at `body_at` in the buffer: the body's clock starts now.
  void start_body(std::size_t body_at) {
    body_open_ = content_length_ > 0;
    body_since_ = Clock::now();
    body_bytes_ = 0;
    if (body_open_) note_body(buf_.size() - body_at);
  }

  void note_body(std::size_t n) {
    body_bytes_ += n;
    if (body_bytes_ >= content_length_) body_open_ = false;
    registry_.body(sock_, body_since_, body_bytes_, !body_open_);
  }

  template <class Fn>
  void address(Fn fn, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (fn(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
  }

  int sock_;
  const ServerBounds& b_;
  ConnectionRegistry& registry_;
  std::string buf_;  // received, not yet handed to the library from off_ on
  std::size_t off_ = 0;
  std::size_t header_start_ = 0;
  std::size_t content_length_ = 0;  // of the current request's body
  bool body_open_ = false;          // its body is still arriving
  Clock::time_point body_since_{};
  std::size_t body_bytes_ = 0;
  Clock::time_point request_deadline_ = Clock::now();
  Clock::duration write_budget_{};
  bool writing_ = false;
};

// Reads whatever has already arrived without waiting, so that closing does not
// reset the connection before the client has read our answer.
void drain_now(int sock) {
  char chunk[16384];
  for (int i = 0; i < 64; ++i)
    if (::recv(sock, chunk, sizeof chunk, MSG_DONTWAIT) <= 0) break;
}

// After an answer sent without reading the whole request: stop sending, take
// in what the client is still sending for a short while, then close.
void linger_close(int sock) {
  ::shutdown(sock, SHUT_WR);
  auto until = Clock::now() + std::chrono::milliseconds(1000);
  char chunk[16384];
  std::size_t taken = 0;
  while (taken < (4u << 20) && wait_for(sock, POLLIN, wait_ms(until, std::chrono::milliseconds(1000)))) {
    ssize_t n = ::recv(sock, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
  }
}

}  // namespace

BoundedServer::~BoundedServer() = default;

BoundedServer::BoundedServer(ServerBounds bounds, std::function<void(httplib::Response&)> dress)
    : bounds_(bounds), dress_(std::move(dress)), registry_(std::make_unique<ConnectionRegistry>(bounds_)) {
  int max = bounds_.max_connections;
  ConnectionRegistry* registry = registry_.get();
  new_task_queue = [max, registry] { return new BoundedThreads(max, *registry); };
}

bool BoundedServer::bind(const char* host, int port) {
  if (!bind_to_port(host, port)) return false;
  raise_backlog();
  return true;
}

int BoundedServer::bind_any(const char* host) {
  int port = bind_to_any_port(host);
  if (port > 0) raise_backlog();
  return port;
}

void BoundedServer::raise_backlog() {
  socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, bounds_.listen_backlog);
}

void BoundedServer::close_after_response() {
  if (t_close_after) *t_close_after = true;
}

bool BoundedServer::client_gone() {
  if (t_sock < 0) return false;
  pollfd p{t_sock, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string BoundedServer::refusal(int status) const {
  httplib::Response res;
  res.status = status;
  if (dress_) dress_(res);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  return out + "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" + res.body;
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  bool ret = false;
  if (t_refuse) {
    // On the accepting thread: never wait for this client.
    std::string out = refusal(503);
    drain_now(sock);
    ::send(sock, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(sock, SHUT_WR);
    drain_now(sock);
  } else {
    ConnStream strm(sock, bounds_, *registry_);
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      auto head = strm.read_head();
      if (head == ConnStream::Head::closed) break;
      if (head != ConnStream::Head::ok) {
        using H = ConnStream::Head;
        strm.write_all(refusal(head == H::line_too_long ? 414 : head == H::too_large ? 431 : 408));
        linger_close(sock);
        break;
      }
      bool closed = false;
      t_close_after = &strm.close_requested;
      t_sock = sock;
      ret = process_request(strm, left == 1, closed, nullptr);
      t_sock = -1;
      t_close_after = nullptr;
      if (strm.close_requested) {
        // The body was left unread: let the client take the answer before closing.
        linger_close(sock);
        break;
      }
      if (!ret || closed) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace tallywick::web
