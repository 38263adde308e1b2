/*
 * Launches programs under test with a controlled environment, watches their output files for a
 * line that shows they are ready, and reads their memory and CPU use from /proc. A caller
 * constructs a Child, waits for its line, takes the readings while the process lives, and lets the
 * destructor stop it. Timing samples are reduced to a median and extremes and turned into JSON.
 * Unreadable measurements mostly come back as -1, whereas a failed start, write or wait throws.
 */
#pragma once
// Small helpers shared by the benchmarks: child processes, timing statistics,
// machine load and peak memory. Header-only, no test framework needed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace twbench {

inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Stats {
  double median = 0, min = 0, max = 0;
  std::vector<double> runs;
};

inline Stats stats_of(std::vector<double> v) {
  Stats s;
  // Copied before sorting, so runs keeps the order of measurement and a slow first run stays
  // visible. An empty input leaves the other fields at zero.
  s.runs = v;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // An even count averages the two middle values: 1, 2, 3, 4 give 2.5.
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

inline nlohmann::ordered_json to_json(const Stats& s) {
  nlohmann::ordered_json j;
  j["median"] = s.median;
  j["min"] = s.min;
  j["max"] = s.max;
  j["runs"] = s.runs;
  return j;
}

inline double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) > 0 ? load[0] : -1;
}

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when unreadable.
inline long proc_status_kb(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // rfind from position 0 is a prefix test, and the colon rules out longer field names. strtol
    // skips the padding and stops at the unit.
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// CPU time (user + system) a process has used so far, dead threads included, in ms.
inline double proc_cpu_ms(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain blanks or brackets, so fields
  // are counted only after the last closing one.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state is 3rd overall; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The kernel counts in clock ticks: at 100 per second, 250 ticks are 2500 ms.
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + p.string());
  f << text;
}

inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the six X characters in place, so it needs this writable string, which then
  // holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A child process whose stdout and stderr go to files; killed on destruction.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args, const std::filesystem::path& out_dir,
        const std::map<std::string, std::optional<std::string>>& env_changes = {})
      : out_(out_dir / "stdout"), err_(out_dir / "stderr") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env_changes) {
      if (v) env[k] = *v;
      else env.erase(k);
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers refer to the strings' own storage, so env_text must be complete before they
    // are taken and must outlive the spawn. The same holds for argv_text.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn does not search PATH, so exe has to be a usable path. It returns the error
    // number directly.
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, and its number may be reused; forgetting it keeps stop()
      // from signalling an unrelated process.
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // 500 rounds of 20 ms allow about ten seconds for an orderly exit before SIGKILL.
    for (int i = 0; i < 500; ++i) {  // a profiler may take a while to write its data
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Waits until stdout holds `marker`; returns the text after it up to the line's end.
  std::string wait_for_line(const std::string& marker, std::chrono::seconds timeout) {
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < timeout) {
      std::string text = out();
      auto at = text.find(marker);
      if (at != std::string::npos) {
        auto eol = text.find('\n', at);
        // A marker whose line is not finished yet is left for the next poll, so a half-written
        // port number is never returned.
        if (eol != std::string::npos) return text.substr(at + marker.size(), eol - at - marker.size());
      }
      // An exited child ends the wait at once instead of using up the timeout; both cases report
      // its stderr.
      if (!running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("child did not print '" + marker + "'; stderr: " + err());
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_, err_;
};

}  // namespace twbench
