#pragma once
// Helpers shared by the tests: an isolated HOME, free loopback ports and child
// processes (the simulator, the program itself).
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace twtest {

// Points HOME at a fresh temporary directory and clears the portable-mode
// variables for the life of the object; restores them afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path data_dir() const { return dir_ / ".sembrel" / "tallywick"; }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

std::filesystem::path make_temp_dir(const std::string& prefix = "tw-test-");
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

// A port on 127.0.0.1 that was free a moment ago.
int free_port();
// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until a server object reports that its accept loop runs. The port
// accepts connections as soon as it is bound, but a stop() that comes before
// the loop has started is lost, and joining the server thread then hangs.
template <class Server>
bool wait_until_running(const Server& server, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A loopback port that accepts connections and never answers (also: a port
// held busy). Closed when the object goes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A child process with captured stdout/stderr (to files), killed on destruction.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& extra_env = {});
  ~Child();
  Child(const Child&) = delete;
  int pid() const { return pid_; }
  // Waits for the exit; nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int sig);
  std::string out() const;
  std::string err() const;

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::filesystem::path dir_;
};

// Runs a command to completion: exit status, stdout, stderr.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run(const std::string& exe, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& extra_env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// tallywick-sim on a free port, started for one test or suite. Keys: "test-access"/"test-secret".
class SimServer {
 public:
  explicit SimServer(const std::vector<std::string>& extra_args = {});
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::unique_ptr<Child> child_;
};

inline constexpr const char* kSimAccessKey = "test-access";
inline constexpr const char* kSimSecretKey = "test-secret";

}  // namespace twtest
