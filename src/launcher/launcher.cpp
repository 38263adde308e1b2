// Start-up of the program: port, server thread, window or browser.
#include "launcher/launcher.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "launcher/window_api.h"
#include "tallywick/build_identity.h"
#include "tallywick/console.h"
#include "tallywick/sc/creds.h"
#include "tallywick/file_replace.h"
#include "tallywick/json_depth.h"
#include "tallywick/json_text.h"
#include "tallywick/paths.h"
#include "tallywick/web/heavy_views.h"

extern char** environ;

namespace tallywick::launcher {
namespace {

constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 820;
constexpr auto START_PAUSE = std::chrono::milliseconds(400);

bool bind_host(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, web::HOST, &addr.sin_addr);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

extern "C" void end_on_interrupt(int) { _exit(0); }

// Sizes a window may come back at; anything else in the file is the default.
constexpr int MIN_SIDE = 400;
constexpr int MAX_SIDE = 16384;
constexpr int MAX_OFFSET = 65536;

// Where the window was last closed, read leniently: a missing, damaged or odd
// file (a link, a FIFO) is the default place.
TwWindowPlace saved_place() {
  TwWindowPlace place{0, 0, WINDOW_WIDTH, WINDOW_HEIGHT, 0, 0};
  try {
    std::filesystem::path p = paths::window_place_path();
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return place;
    struct stat st{};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 4096) {
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    nlohmann::json j = parse_json_bounded(text);
    auto whole = [&](const char* key, int lo, int hi) -> std::optional<int> {
      auto it = j.find(key);
      if (it == j.end() || !it->is_number_integer()) return std::nullopt;
      long long v = it->get<long long>();
      if (v < lo || v > hi) return std::nullopt;
      return static_cast<int>(v);
    };
    auto w = whole("width", MIN_SIDE, MAX_SIDE), h = whole("height", MIN_SIDE, MAX_SIDE);
    if (w && h) {
      place.width = *w;
      place.height = *h;
    }
    auto x = whole("x", -MAX_OFFSET, MAX_OFFSET), y = whole("y", -MAX_OFFSET, MAX_OFFSET);
    if (x && y) {
      place.x = *x;
      place.y = *y;
      place.has_position = 1;
    }
    auto it = j.find("maximized");
    place.maximized = it != j.end() && it->is_boolean() && it->get<bool>();
  } catch (const std::exception&) {
    // the default place
  }
  return place;
}

void save_place(const TwWindowPlace& place) {
  nlohmann::json j = {{"width", place.width}, {"height", place.height}, {"maximized", place.maximized != 0}};
  if (place.has_position) {
    j["x"] = place.x;
    j["y"] = place.y;
  }
  try {
    replace_file(paths::window_place_path(), safe_dump(j) + "\n", "window position");
  } catch (const std::exception& e) {
    error_line(std::string("The window's place was not saved: ") + e.what());
  }
}

// The window module beside the executable, or nothing when it or its
// libraries cannot be loaded. Never unloaded: GTK keeps state that outlives
// its main loop.
tallywick_window_run_fn load_window_module() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  std::filesystem::path module = exe.parent_path() / "tallywick_window.so";
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto run = reinterpret_cast<tallywick_window_run_fn>(::dlsym(handle, TW_WINDOW_RUN_SYMBOL));
  if (!run) ::dlclose(handle);
  return run;
}

}  // namespace

struct ServerThread::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

int _find_free_port(int preferred) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  // Probe the way the server binds (SO_REUSEADDR): a port whose last
  // connections still sit in TIME_WAIT after a quick restart is free for it,
  // while a port another program listens on is still refused.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int port = preferred;
  if (!bind_host(fd, preferred)) {
    if (!bind_host(fd, 0)) {
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::system_category(), std::string("bind ") + web::HOST + ":0");
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

void _run_server(web::App& app, int port) {
  if (!app.listen(port)) {
    error_line(std::string("tallywick: the web server could not start on ") + web::HOST + ":" + std::to_string(port));
  }
}

ServerThread ServerThread::start(web::App& app, int port) {
  ServerThread server;
  server.state_ = std::make_shared<State>();
  std::thread([&app, port, state = server.state_] {
    _run_server(app, port);
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->changed.notify_all();
  }).detach();
  return server;
}

bool ServerThread::wait_for_end(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->ended; });
}

int wait_for_server(const ServerThread& server) {
  struct sigaction sa{};
  sa.sa_handler = end_on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  while (!server.wait_for_end(std::chrono::seconds(1))) {
  }
  return 0;
}

void open_in_browser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string prog = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Like a browser that does not start, a missing opener is not an error here.
  if (rc == 0) std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

std::string local_url(int port) { return std::string("http://") + web::HOST + ":" + std::to_string(port) + "/"; }

int main(int argc, const char* const* argv) {
  ParseOutcome parsed = parse_command_line(argc, argv);
  if (parsed.exit_status) return *parsed.exit_status;
  // The commands for cron and monitoring open neither a port nor a window.
  if (parsed.options.command == Command::check) return run_check(parsed.options);
  if (parsed.options.command == Command::report) return run_report(parsed.options);

  // A save killed half-way left a temporary file holding the keys.
  (void)sc::creds::remove_leftover_saves();
  try {
    (void)remove_leftover_replacements(paths::window_place_path());  // the window's place, too
  } catch (const std::exception&) {
  }
  const int port = _find_free_port(parsed.options.port);
  web::tune_memory_for_heavy_views();
  // Serves until the process ends; never destroyed under the server thread.
  web::AppOptions app_options;
  app_options.concurrency = parsed.options.concurrency;
  web::App* app = web::create_app(std::move(app_options)).release();
  const std::string url = local_url(port);
  ServerThread server = ServerThread::start(*app, port);

  // Fixed head start for the server; readiness is not polled.
  std::this_thread::sleep_for(START_PAUSE);

  const BuildIdentity& id = build_identity();
  if (parsed.options.serve) {
    open_in_browser(url);
    std::printf("%s %s \u2192 %s\n", id.product.c_str(), id.version.c_str(), url.c_str());
    std::printf("Press Ctrl+C to stop.\n");
    std::fflush(stdout);
    return wait_for_server(server);
  }

  if (tallywick_window_run_fn run_window = load_window_module()) {
    const std::string title = id.product + " " + id.version;
    TwWindowPlace place = saved_place();
    if (run_window(title.c_str(), url.c_str(), &place) == TW_WINDOW_CLOSED) {
      save_place(place);
      return 0;
    }
  }
  error_line("Native window component not available; falling back to browser mode.");
  open_in_browser(url);
  return wait_for_server(server);
}

}  // namespace tallywick::launcher
