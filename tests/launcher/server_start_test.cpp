// Port probe and server thread, in process: the cases the executable cannot
// be driven into from outside (the server failing to bind after the probe).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "support/test_env.h"

namespace tl = tallywick::launcher;
using namespace std::chrono_literals;

namespace {

// A listening socket on 127.0.0.1 without socket options, like another program.
struct HeldPort {
  int fd = -1;
  int port = 0;
  explicit HeldPort(int want = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(want));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
};

TEST(FindFreePort, KeepsAFreePreferredPortAndLeavesItBindable) {
  int preferred = twtest::free_port();
  EXPECT_EQ(tl::_find_free_port(preferred), preferred);
  // The probe socket is closed again: the port can be taken at once.
  EXPECT_TRUE(HeldPort(preferred).ok());
}

TEST(FindFreePort, ReplacesABusyPortWithABindableOne) {
  HeldPort busy;
  ASSERT_TRUE(busy.ok());
  int port = tl::_find_free_port(busy.port);
  EXPECT_NE(port, busy.port);
  EXPECT_GT(port, 0);
  EXPECT_TRUE(HeldPort(port).ok());
}

// Leaves `port` with a connection in TIME_WAIT, as a server that just ended
// does: the accepting side closes first.
void leave_time_wait(int port) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  ::close(served);
  char byte;
  EXPECT_EQ(::read(client, &byte, 1), 0);  // the end reached the client
  ::close(client);
  ::close(listener);
}

TEST(FindFreePort, KeepsAPortWhoseLastConnectionsSitInTimeWait) {
  int port = twtest::free_port();
  leave_time_wait(port);
  // Without SO_REUSEADDR the port still reads as busy: the case is real.
  ASSERT_FALSE(HeldPort(port).ok()) << "no TIME_WAIT on the port";
  EXPECT_EQ(tl::_find_free_port(port), port);
  // And the server binds it, so a quick restart keeps its address.
  auto app = tallywick::web::create_app();
  auto server = tl::ServerThread::start(*app, port);
  EXPECT_TRUE(twtest::wait_for_port(port));
  EXPECT_FALSE(server.wait_for_end(100ms));
  app->stop();
  EXPECT_TRUE(server.wait_for_end(10s));
}

class NeverBinds : public tallywick::web::App {
 public:
  bool listen(int) override {
    called = true;
    return false;
  }
  void stop() override {}
  bool is_running() const override { return false; }
  std::atomic<bool> called{false};
};

TEST(ServerThread, FailedStartIsReportedAndEndsTheWait) {
  NeverBinds app;
  testing::internal::CaptureStderr();
  auto server = tl::ServerThread::start(app, 4242);
  EXPECT_EQ(tl::wait_for_server(server), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(app.called);
  EXPECT_EQ(err, "tallywick: the web server could not start on 127.0.0.1:4242\n");
}

TEST(ServerThread, RunningServerIsNotReportedEnded) {
  auto app = tallywick::web::create_app();
  int port = twtest::free_port();
  auto server = tl::ServerThread::start(*app, port);
  ASSERT_TRUE(twtest::wait_for_port(port));
  EXPECT_FALSE(server.wait_for_end(100ms));
  app->stop();
  EXPECT_TRUE(server.wait_for_end(10s));
}

}  // namespace
