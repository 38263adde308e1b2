#pragma once
// The library's HTTP server with bounds on what any one client can hold: a
// connection (and thread) limit, a bounded request head, and deadlines for
// idle and slow clients. The library reads the head only after we have read
// and bounded it ourselves, so an oversized head never reaches its header map.
#include <chrono>
#include <cstddef>
#include <functional>

#include <httplib.h>

namespace tallywick::ui {

struct ServerBounds {
  // Simultaneous connections, each served on a thread of its own; one more is
  // answered 503 at once on the accepting thread and closed.
  int max_connections = 128;
  int listen_backlog = 128;
  // Request head: the request line, then at most this many header lines and
  // bytes of header lines (431 beyond). The request line has its own bound (414).
  std::size_t max_header_lines = 100;
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_request_line = 16 * 1024;
  // Waiting for a request on an open connection (first or next): quietly closed after.
  std::chrono::milliseconds idle_wait{2000};
  // From a request's first byte: its whole head must arrive within the first
  // bound, head and body within the second (408 and close otherwise).
  std::chrono::milliseconds head_deadline{10000};
  std::chrono::milliseconds request_deadline{30000};
  // Longest pause between two reads or two writes within a request.
  std::chrono::milliseconds io_pause{5000};
  // From the first byte of an answer: the whole answer must be taken by then.
  std::chrono::milliseconds write_deadline{60000};
};

class BoundedServer : public httplib::Server {
 public:
  // `dress` fills the body and headers of the answers this class sends on
  // its own (503, 408, 414, 431), before the library has a request.
  BoundedServer(ServerBounds bounds, std::function<void(httplib::Response&)> dress);

  // Binds like the library, then re-listens with the larger backlog (the
  // library fixes it at 5; Linux takes the second listen()'s value).
  bool bind(const char* host, int port);
  int bind_any(const char* host);

  // Ends the current connection once this answer is written: for answers
  // given without reading the request's body.
  static void close_after_response();

 private:
  bool process_and_close_socket(socket_t sock) override;
  void raise_backlog();
  std::string refusal(int status) const;  // a whole answer, closing the connection

  ServerBounds bounds_;
  std::function<void(httplib::Response&)> dress_;
};

}  // namespace tallywick::ui
