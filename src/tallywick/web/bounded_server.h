#pragma once
// The library's HTTP server with bounds on what any one client can hold: a
// connection (and thread) limit where the longest-waiting connection gives
// way to a newcomer, a bounded request head, and deadlines for idle and slow
// clients. The library reads the head only after we have read and bounded it
// ourselves, so an oversized head never reaches its header map.
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include "tallywick/web/server_bounds.h"

namespace tallywick::web {

class ConnectionRegistry;

class BoundedServer : public httplib::Server {
 public:
  // `dress` fills the body and headers of the answers this class sends on
  // its own (503, 408, 414, 431), before the library has a request.
  BoundedServer(ServerBounds bounds, std::function<void(httplib::Response&)> dress);
  ~BoundedServer() override;

  // Binds like the library, then re-listens with the larger backlog (the
  // library fixes it at 5; Linux takes the second listen()'s value).
  bool bind(const char* host, int port);
  int bind_any(const char* host);

  // Ends the current connection once this answer is written: for answers
  // given without reading the request's body.
  static void close_after_response();

  // True when the client of the connection this thread serves has closed it
  // (or reset it); false when unknown.
  static bool client_gone();

 private:
  bool process_and_close_socket(socket_t sock) override;
  void raise_backlog();
  std::string refusal(int status) const;  // a whole answer, closing the connection

  ServerBounds bounds_;
  std::function<void(httplib::Response&)> dress_;
  std::unique_ptr<ConnectionRegistry> registry_;  // outlives the task queue (the library stops it in listen)
};

}  // namespace tallywick::web
