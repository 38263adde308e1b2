// The licence page and the dashboard with a long audit log: both read only
// the log's tail, so a 110 MB log should cost them little beside an empty one.
// Each configuration starts tallywick --serve against a small tallywick-sim
// estate with its own HOME; the log is written before the program starts.
//
// Usage: bench_audit_log --tallywick EXE --sim EXE [--log-mb N] [--runs N] [--out FILE]
//   --log-mb N  size of the long log (default 110)
// Writes audit-log.json and audit-log.md.
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include "bench_http.h"
#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using twbench::kAccess;
using twbench::kSecret;

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, which asks the kernel for a free one; getsockname then reads back
  // which it chose. A failed socket() ends up here as well, since bind rejects descriptor -1.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string iso(long long epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  // Converting to UTC is what makes the literal +00:00 in the format true. The text is 25
  // characters long, well within the buffer.
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// Two years of an operator's log: stale-scan reads in plenty, a licence and a
// repository reading in every ten records, now and then a deletion.
std::string long_log(std::size_t bytes) {
  std::string log;
  // The loop stops after the first record that reaches the size, so the overshoot is under one
  // record; the margin holds it without a reallocation of the whole log.
  log.reserve(bytes + 4096);
  const long long t0 = std::time(nullptr) - 2 * 365 * 86400LL;
  const long long step = 2 * 365 * 86400LL / static_cast<long long>(bytes / 250 + 1);
  for (long long i = 0; log.size() < bytes; ++i) {
    const std::string ts = iso(t0 + i * step);
    // In every ten records, remainder 0 is a licence view, 5 a repository listing, and the rest
    // stale scans, apart from the rare deletion under 7.
    switch (i % 10) {
      case 0:
        log += R"({"action": "license_view", "actual_ips_seen": )" + std::to_string(9000 + i % 700) +
               R"(, "count_failed_repos": [], "count_incomplete": false, "licensed_ips": 10000, )"
               R"("licensed_ips_source": "status", "server_active_ips": )" + std::to_string(9100 + i % 600) +
               R"(, "ts": ")" + ts + "\"}\n";
        break;
      case 5:
        log += R"({"action": "list_repos", "count": 20, "count_failed_repos": [], "count_incomplete": false, )"
               R"("total_ips_actual": )" + std::to_string(8900 + i % 650) + R"(, "total_ips_sc": 9500, "ts": ")" + ts +
               "\"}\n";
        break;
      case 7:
        // True for 7, 1007, 2007 and so on, one record in a thousand. Others ending in 7, such as
        // 17, fall through and become stale scans.
        if (i % 1000 == 7) {
          log += R"({"action": "scan_result_bulk_delete", "deleted_fail": 0, "deleted_ok": 4, "ids": [1, 2, 3, 4], "ts": ")" +
                 ts + "\"}\n";
          break;
        }
        [[fallthrough]];
      default:
        log += R"({"action": "stale_scan", "days": 60, "repo_count": 20, "stale_count": )" + std::to_string(i % 5000) +
               R"(, "stale_ips_total": )" + std::to_string(i % 90000) + R"(, "ts": ")" + ts + "\"}\n";
    }
  }
  return log;
}

// vmhwm_kb stays at -1 if the peak cannot be read.
struct Measured {
  twbench::Stats license, dashboard;
  long vmhwm_kb = -1;
};

Measured measure(const std::string& tallywick, const std::string& sim_url, const fs::path& work,
                 const std::string& log, int runs) {
  fs::path home = work / "home";
  fs::path data = home / ".sembrel" / "tallywick";
  // Starting from an emptied home keeps settings or log records of an earlier run out of the
  // figures.
  fs::remove_all(home);
  fs::create_directories(data);
  // Replacing the permissions gives exactly owner-only access, whatever umask the benchmark was
  // started with.
  fs::permissions(home / ".sembrel", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  // The keys must be the ones main() passes to the simulator.
  ojson sc = {{"url", sim_url}, {"access_key", kAccess}, {"secret_key", kSecret}, {"verify_tls", true}, {"note", "benchmark"}};
  twbench::write_text(data / "sc.json", sc.dump(2) + "\n");
  fs::permissions(data / "sc.json", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  // An empty text means no log file at all, not a file of zero length.
  if (!log.empty()) twbench::write_text(data / "audit.jsonl", log);
  fs::create_directories(work / "bin");
  // A stub that does nothing and succeeds. Its directory comes first in the child's PATH, so a
  // lookup of xdg-open finds it before a real one and no browser is opened.
  twbench::write_text(work / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(work / "bin" / "xdg-open", fs::perms::owner_all, fs::perm_options::replace);

  fs::path out_dir = work / "tw";
  fs::create_directories(out_dir);
  const char* path_env = std::getenv("PATH");
  // Entries set to nullopt are removed from the inherited environment, so the caller's desktop
  // session and portable settings do not reach the program. PATH may be unset in the parent, hence
  // the fallback.
  twbench::Child tw(tallywick, {"--serve", "--port", std::to_string(free_port())}, out_dir,
                    {{"HOME", home.string()},
                     {"PATH", (work / "bin").string() + ":" + (path_env ? path_env : "/usr/bin:/bin")},
                     {"SEMBREL_PORTABLE", std::nullopt},
                     {"TALLYWICK_PORTABLE", std::nullopt},
                     {"DISPLAY", std::nullopt},
                     {"WAYLAND_DISPLAY", std::nullopt}});
  // The returned text begins right after the colon, so "40123/" yields port 40123. Without a
  // slash, find() gives npos and substr keeps the whole rest.
  std::string rest = tw.wait_for_line("http://127.0.0.1:", std::chrono::seconds(30));
  const std::string base = "http://127.0.0.1:" + rest.substr(0, rest.find('/'));

  // One client serves all views, so its connection can be reused and mainly the first request pays
  // for connecting.
  twbench::Http browser;
  // The first view of each page is timed too: nothing of the log is known to the program before it.
  std::vector<double> license_ms, dashboard_ms;
  for (int i = 0; i < runs; ++i) {
    // The licence page goes first in each round, so the dashboard's first view already meets a
    // program that has answered one request.
    for (const char* page : {"/license", "/"}) {
      twbench::TimedReply r = browser.timed_get(base + page);
      // A wrong status, an error box or a missing chart aborts the measurement, because a page
      // that failed quickly would otherwise pass for a fast one.
      if (r.status != 200) throw std::runtime_error(std::string(page) + " answered " + std::to_string(r.status));
      if (r.body.find("class=\"alert error\"") != std::string::npos)
        throw std::runtime_error(std::string(page) + " shows an error");
      if (std::string(page) == "/license" && r.body.find("<svg class=\"trend-chart\"") == std::string::npos)
        throw std::runtime_error("/license shows no trend");
      (std::string(page) == "/" ? dashboard_ms : license_ms).push_back(r.total_ms);
    }
  }
  Measured m;
  m.license = twbench::stats_of(license_ms);
  m.dashboard = twbench::stats_of(dashboard_ms);
  // Must be read while tw is still running: its destructor stops the process at the end of this
  // function, and the /proc entry goes with it.
  m.vmhwm_kb = twbench::proc_status_kb(tw.pid(), "VmHWM");
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tallywick, sim;
  int runs = 9;
  double log_mb = 110;
  std::optional<fs::path> out;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--tallywick") tallywick = v;
    else if (a == "--sim") sim = v;
    else if (a == "--runs") runs = std::max(1, std::atoi(v.c_str()));
    else if (a == "--log-mb") log_mb = std::max(0.001, std::atof(v.c_str()));
    else if (a == "--out") out = v;
    else {
      std::cerr << "usage: bench_audit_log --tallywick EXE --sim EXE [--log-mb N] [--runs N] [--out FILE]\n";
      return 2;
    }
  }
  if (tallywick.empty() || sim.empty()) {
    std::cerr << "usage: bench_audit_log --tallywick EXE --sim EXE [--log-mb N] [--runs N] [--out FILE]\n";
    return 2;
  }
  if (!out) out = fs::path(TW_BENCH_RESULTS_DIR) / "audit-log.json";
  // Runs before the first handle is created and is paired with the cleanup at the end of main,
  // after measure() has destroyed its clients.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  fs::path work = twbench::make_temp_dir("tw-bench-audit-");
  // Filled step by step, so after a failure the file still holds the fields gathered up to that
  // point.
  ojson result;
  result["benchmark"] = "audit-log";
  result["build_type"] = TW_BUILD_TYPE;
  result["started"] = static_cast<long long>(std::time(nullptr));
  result["load_average_start"] = twbench::load_average();
  result["note"] =
      "page_ms: GET until the last byte against tallywick --serve (5 repositories x 200 hosts in tallywick-sim), "
      "the first view of each page included; each /license view appends a record; long: the log written before "
      "the start; empty: no log; extra_ms: long median minus empty median (the log's cost, the server's time "
      "being the same); vmhwm_kb: peak RSS of the program after all views";
  int failures = 0;
  try {
    fs::create_directories(work / "sim");
    // Declared inside the try block so that it is stopped on leaving it, also by an exception,
    // before the work directory it writes to is removed.
    twbench::Child simulator(sim, {"--port", "0", "--repos", "5", "--hosts", "200", "--seed", "1", "--access-key",
                                   kAccess, "--secret-key", kSecret},
                             work / "sim");
    // The marker ends at the colon, so what comes back is the port the simulator reports.
    const std::string sim_url =
        "http://127.0.0.1:" + simulator.wait_for_line("listening on http://127.0.0.1:", std::chrono::seconds(60));
    // Megabytes are decimal here: 110 becomes 110,000,000 bytes.
    const std::string log = long_log(static_cast<std::size_t>(log_mb * 1e6));
    std::size_t lines = 0;
    // Each record ends in one newline, so this counts records.
    for (char c : log) lines += c == '\n';
    // Both configurations run one after the other against the same simulator, each with its own
    // program process, so they do not compete with each other.
    Measured empty = measure(tallywick, sim_url, work / "empty", "", runs);
    Measured longer = measure(tallywick, sim_url, work / "long", log, runs);
    // Subtracting medians cancels the cost both sides share. Noise can make the result negative,
    // which is why it is printed with a sign.
    const double license_extra = longer.license.median - empty.license.median;
    const double dashboard_extra = longer.dashboard.median - empty.dashboard.median;
    auto side = [](const Measured& m) {
      return ojson{{"license_ms", twbench::to_json(m.license)},
                   {"dashboard_ms", twbench::to_json(m.dashboard)},
                   {"vmhwm_kb", m.vmhwm_kb}};
    };
    result["log"] = {{"bytes", log.size()}, {"lines", lines}};
    result["runs"] = runs;
    result["empty"] = side(empty);
    result["long"] = side(longer);
    result["license_extra_ms"] = license_extra;
    result["dashboard_extra_ms"] = dashboard_extra;
    result["goal"] = "/license within 100 ms of its time without the log";
    result["goal_met"] = license_extra < 100;

    std::printf("audit log %.1f MB, %zu lines, %d views each\n", log.size() / 1e6, lines, runs);
    std::printf("%-10s %12s %12s %12s %12s %10s\n", "log", "license ms", "max", "dashboard ms", "max", "HWM MiB");
    // The pairs hold pointers, so the sample vectors inside Measured are not copied.
    for (auto [name, m] : {std::pair{"empty", &empty}, std::pair{"long", &longer}})
      std::printf("%-10s %12.1f %12.1f %12.1f %12.1f %10.1f\n", name, m->license.median, m->license.max,
                  m->dashboard.median, m->dashboard.max, m->vmhwm_kb / 1024.0);
    std::printf("extra: /license %+.1f ms (goal < 100 ms: %s), dashboard %+.1f ms\n", license_extra,
                license_extra < 100 ? "met" : "missed", dashboard_extra);

    char md[4096];
    // snprintf cuts the text at the buffer's size instead of writing past it, so a much longer
    // report needs a larger buffer. The arguments must follow the order of the placeholders.
    std::snprintf(md, sizeof md,
                  "# /license and the dashboard with a long audit log\n\n"
                  "bench/audit_log_bench.cpp, %s build, load average %.2f at the start. The log: %.1f MB, %zu lines "
                  "(a licence and a repository reading in every ten lines), written before the program starts; tallywick-sim "
                  "with 5 x 200 hosts. %d views of each page, the first included; medians in ms, the worst view in "
                  "brackets.\n\n"
                  "| log | /license | dashboard | peak RSS |\n|---|---|---|---|\n"
                  "| none | %.1f (%.1f) | %.1f (%.1f) | %.1f MiB |\n"
                  "| %.0f MB | %.1f (%.1f) | %.1f (%.1f) | %.1f MiB |\n\n"
                  "The long log adds %.1f ms to /license (goal: under 100 ms, %s) and %.1f ms to the dashboard.\n",
                  TW_BUILD_TYPE, result["load_average_start"].get<double>(), log.size() / 1e6, lines, runs,
                  empty.license.median, empty.license.max, empty.dashboard.median, empty.dashboard.max,
                  empty.vmhwm_kb / 1024.0, log_mb, longer.license.median, longer.license.max, longer.dashboard.median,
                  longer.dashboard.max, longer.vmhwm_kb / 1024.0, license_extra, license_extra < 100 ? "met" : "missed",
                  dashboard_extra);
    twbench::write_text(out->parent_path() / "audit-log.md", md);
  } catch (const std::exception& e) {
    // The failure is only noted here; the clean-up and the JSON below still happen, and the exit
    // code becomes 1.
    std::fprintf(stderr, "bench_audit_log: %s\n", e.what());
    failures = 1;
  }
  result["finished"] = static_cast<long long>(std::time(nullptr));
  fs::remove_all(work);
  if (out->has_parent_path()) fs::create_directories(out->parent_path());
  twbench::write_text(*out, result.dump(2) + "\n");
  std::printf("wrote %s\n", out->c_str());
  curl_global_cleanup();
  return failures;
}
