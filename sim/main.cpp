// tallywick-sim: a simulated Tenable.sc server on 127.0.0.1 for trying out and
// testing Tallywick without a real one.
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "handlers.h"
#include "options.h"
#include "tls.h"

namespace {

// One thread per connection: a trickling reply or an idle keep-alive
// connection must not hold up everyone else, as a fixed pool would.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, std::chrono::seconds(5), [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  sim::Options opt;
  try {
    bool help = false;
    opt = sim::parse_options(argc, argv, help);
    if (help) {
      std::cout << sim::usage_text();
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "tallywick-sim: error: " << e.what() << "\nRun 'tallywick-sim --help' for the options.\n";
    return 2;
  }

  try {
    sim::Service service(opt);
    std::unique_ptr<httplib::Server> svr =
        opt.tls ? sim::make_tls_server(opt.cert_out) : std::make_unique<httplib::Server>();
    svr->new_task_queue = [] { return new ThreadPerConnection(); };
    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which lets a
    // second server take the same port silently.
    svr->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    svr->set_payload_max_length(16 * 1024 * 1024);
    // A reply's header and a short body go out at once, as from a web server
    // in front of a real one, instead of the body waiting for the client's
    // delayed acknowledgement of the header.
    svr->set_tcp_nodelay(true);
    service.install(*svr);

    int port = opt.port;
    if (port == 0) {
      port = svr->bind_to_any_port("127.0.0.1");
      if (port <= 0) throw std::runtime_error("could not bind to 127.0.0.1");
    } else if (!svr->bind_to_port("127.0.0.1", port)) {
      throw std::runtime_error("could not bind to 127.0.0.1:" + std::to_string(port) + " (port in use?)");
    }
    std::cout << "tallywick-sim listening on " << (opt.tls ? "https" : "http") << "://127.0.0.1:" << port << std::endl;
    if (!svr->listen_after_bind()) throw std::runtime_error("the server stopped unexpectedly");
  } catch (const std::exception& e) {
    std::cerr << "tallywick-sim: error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
