#pragma once
// What one client may hold of the local web server: connections, request
// size and time.
#include <chrono>
#include <cstddef>

namespace tallywick::web {

struct ServerBounds {
  // Simultaneous connections, each served on a thread of its own. One more
  // closes the connection that has waited longest for a request (idle or
  // with its head incomplete); only when none waits is it answered 503 at
  // once on the accepting thread and closed.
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
  // A body must arrive at this rate at least, counted from the end of its
  // head; after the grace a slower one may be closed to make room, as a
  // trickling head may.
  std::size_t min_body_bytes_per_second = 1024;
  std::chrono::milliseconds body_grace{250};
  // Longest pause between two reads or two writes within a request.
  std::chrono::milliseconds io_pause{5000};
  // Time a client may keep an answer waiting in all (the time the program
  // itself takes between the parts of a streamed page does not count).
  std::chrono::milliseconds write_deadline{60000};
};

}  // namespace tallywick::web
