/*
 * Builds the fixtures that let tests run real processes and sockets without touching the user's
 * own setup. TempHome and Child each own a directory from make_temp_dir and delete it when
 * destroyed. A Child inherits the environment as it stands when it is constructed, so a TempHome
 * made earlier decides the child's HOME. run and SimServer are built on Child: the first waits for
 * an exit, the second waits for a port to answer.
 */
#include "support/test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;
namespace fs = std::filesystem;

namespace twtest {

fs::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X characters inside tmpl itself, so tmpl holds the real path
  // afterwards. The caller has to remove the directory.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::string read_file(const fs::path& p) {
  // A file that can't be opened reads as an empty string, not as an error.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

TempHome::TempHome() : dir_(make_temp_dir("tw-home-")) {
  for (const char* name : {"HOME", "SEMBREL_PORTABLE", "TALLYWICK_PORTABLE"}) {
    const char* v = std::getenv(name);
    // An unset variable is kept as nullopt, apart from one set to empty text, so the destructor
    // can unset the first and restore the second.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  setenv("HOME", dir_.c_str(), 1);
  unsetenv("SEMBREL_PORTABLE");
  unsetenv("TALLYWICK_PORTABLE");
}

TempHome::~TempHome() {
  for (auto& [name, v] : saved_) {
    if (v) setenv(name.c_str(), v->c_str(), 1);
    else unsetenv(name.c_str());
  }
  std::error_code ec;
  // A test may have taken away its own rights on the directory, and remove_all would then fail.
  // Errors go to ec because a destructor must not throw.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir_, ec);
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, which getsockname then reads back.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt needs a fresh socket, since a socket whose connect failed can't be reused
    // portably.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Nothing ever calls accept: the kernel completes handshakes into the backlog, so clients
  // connect and then wait for an answer in vain.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot open a silent listener");
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

Child::Child(const std::string& exe, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& extra_env)
    : dir_(make_temp_dir("tw-child-")) {
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argv_s, so argv_s must be complete by now; growing it later
  // would leave dangling pointers.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" becomes A with "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : extra_env) {
    // This marker value removes an inherited variable, while an empty string sets it to empty.
    if (v == "\x01unset") env.erase(k);
    else env[k] = v;
  }
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Files, unlike pipes, can't fill up and block a child that nobody is reading.
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + exe);
  pid_ = pid;
}

Child::~Child() {
  // A reaped pid may already belong to another process, so only an unreaped child is killed.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status. Death by signal
  // gives 128 plus its number, e.g. 137 for SIGKILL (9).
  if (reaped_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    // Checked after waitpid, so even a zero timeout polls once. On timeout the child keeps running
    // and wait may be called again.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::signal(int sig) { ::kill(pid_, sig); }
std::string Child::out() const { return read_file(dir_ / "out"); }
std::string Child::err() const { return read_file(dir_ / "err"); }

RunResult run(const std::string& exe, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& extra_env, std::chrono::milliseconds timeout) {
  Child c(exe, args, extra_env);
  RunResult r;
  auto st = c.wait(timeout);
  // On timeout the status is -1 with the output so far, and c kills the child on return.
  r.status = st ? *st : -1;
  r.out = c.out();
  r.err = c.err();
  return r;
}

SimServer::SimServer(const std::vector<std::string>& extra_args) : port_(free_port()) {
  std::vector<std::string> args{"--port", std::to_string(port_), "--access-key", kSimAccessKey,
                                "--secret-key", kSimSecretKey};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  child_ = std::make_unique<Child>(TALLYWICK_SIM_EXE, args);
  // If this throws, child_ is still destroyed, which ends the process.
  if (!wait_for_port(port_)) throw std::runtime_error("tallywick-sim did not start: " + child_->err());
}

}  // namespace twtest
