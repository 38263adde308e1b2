/*
 * Accepts raw TCP connections on a loopback port in a background thread and treats each by the
 * mode: keep it open, hand it to the handler, or send fixed bytes and close. The two free
 * functions let a handler read requests and write replies on its socket. Connections are served
 * one at a time, so a slow handler delays the next one.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace twtest {

RawRequest read_raw_request(int fd, std::string& pending) {
  RawRequest r;
  char buf[4096];
  auto fill = [&] {
    pollfd q{fd, POLLIN, 0};
    // The two seconds apply to each wait, not to the whole request.
    if (::poll(&q, 1, 2000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return r;
  r.head = pending.substr(0, end);
  pending.erase(0, end + 4);
  std::size_t length = 0;
  std::string lower = r.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Searching a lowercased copy finds the header in any case while r.head keeps its bytes. The
  // leading line break stops a match inside a longer name; the pattern is 17 characters long.
  std::size_t at = lower.find("\r\ncontent-length:");
  if (at != std::string::npos) length = std::stoul(lower.substr(at + 17));
  while (pending.size() < length)
    if (!fill()) break;
  // If the peer stops early, the body is shorter than its Content-Length.
  r.body = pending.substr(0, length);
  pending.erase(0, std::min(length, pending.size()));
  return r;
}

bool write_all(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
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
  // The address was bound with port 0, so the kernel picked the port.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { loop(); });
}

RawServer::~RawServer() {
  // Join before closing, because loop() still uses these descriptors.
  stop_ = true;
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
}

void RawServer::loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms wait bounds how long the destructor waits for an idle loop.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    if (mode_ == Mode::Hold) {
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

}  // namespace twtest
