// End-to-end cost of one page view against tallywick-sim, beside the network
// floor: the time a bare libcurl client on one reused connection takes to fetch
// exactly the requests the page made, one after the other, without parsing the
// replies. The program reads repositories side by side (--concurrency), so with
// latency its page time can fall well under that sequential floor.
//
// Usage: bench_pages --tallywick EXE --sim EXE [--estate RxH]... [--latency MS]...
//                    [--runs N] [--latency-runs N] [--page PATH]... [--concurrency N]
//                    [--large] [--parallel N] [--bandwidth MBIT] [--no-gzip] [--no-floor]
//                    [--cache-replies MB] [--out FILE]
//   --bandwidth MBIT  the simulator holds its replies to MBIT Mbit/s (one link
//            for all connections); each page then also gets the link floor
//            max(bytes read / bandwidth, latency x requests / concurrency)
//   --no-gzip  the simulator sends its replies whole although asked for gzip
//   --cache-replies MB  the simulator answers repeated queries from the replies it
//            sent (its own work then costs nothing, as on a server with cores of
//            its own): the page's time measures the program alone
//   --no-floor  no replay of the page's requests (page time, memory and requests only;
//            a million-row view's sequential replay takes minutes)
//   --parallel N  after the timed runs, N views of the page at once, and the
//            peak memory they left (with --large: six million-row views)
//   --large  one large estate (default 20x50000, /stale, one run, no added
//            latency): the peak memory of a view that examines a million rows
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "bench_http.h"
#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using twbench::ms_since;
using twbench::Stats;
using twbench::stats_of;
using twbench::Http;
using twbench::kAccess;
using twbench::kSecret;
using twbench::Reply;
using twbench::TimedReply;

// What the frame sends first when a page streams.
constexpr const char* kNoticeMark = "<div class=\"working\" role=\"status\"";

// Lets the kernel choose: binding to port 0 on the loopback address takes an unused port, and
// getsockname reads back which one it was. The socket is closed before returning, so that the
// program started next can bind the number itself. Address and port travel in network byte order,
// hence htonl on the way in and ntohs on the way out.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One simulated estate. The host count is per repository, so a view over everything covers repos x
// hosts rows: 20 and 5000 make 100,000.
struct Estate {
  int repos = 0;
  int hosts = 0;
};

// One entry of the simulator's request log, kept whole so that replay can send it again. An empty
// content_type marks a request that carried none, and replay picks its header list by that.
struct SimRequest {
  std::string method, target, body, content_type;
  std::size_t reply_bytes = 0;  // as the simulator sent it (compressed when asked)
};

// The requests one page view sent to the simulator, in order.
std::vector<SimRequest> requests_from_log(const std::string& log_text) {
  // A log entry without method, target or body throws and ends the benchmark, while content type
  // and reply size fall back to empty and 0.
  std::vector<SimRequest> out;
  for (const auto& e : nlohmann::json::parse(log_text)) {
    out.push_back({e.at("method").get<std::string>(), e.at("target").get<std::string>(),
                   e.at("body").get<std::string>(), e.value("content_type", ""), e.value("reply_bytes", std::size_t{0})});
  }
  return out;
}

// Replays the page's requests with the headers the program sends; returns the
// replies' total size. Fails on any status of 400 or more.
std::size_t replay(Http& http, const std::string& sim_url, const std::vector<SimRequest>& reqs,
                   curl_slist* get_headers, curl_slist* post_headers) {
  // Handed to every fetch_discard call of the loop, so that after the last request it holds the
  // sum over the page.
  std::size_t bytes = 0;
  for (const auto& r : reqs) {
    // The header list follows the logged content type, not the method: a query logged with
    // application/json goes out with the POST list, a plain read with the GET list.
    long status = http.fetch_discard(r.method, sim_url + r.target, r.body,
                                     r.content_type.empty() ? get_headers : post_headers, bytes);
    // An error reply is short and quick, so a floor that contained one would come out too low and
    // make the page look slow beside it. Stopping here keeps such a figure out of the results.
    if (status >= 400) throw std::runtime_error("replay: " + r.target + " answered " + std::to_string(status));
  }
  return bytes;
}

// Everything measured for one page in one configuration. run_page fills it, print_row and to_json
// read it. The memory fields start at -1 so that a value not yet read can't pass for a real size,
// and parallel stays 0 when no side-by-side views ran, which is how to_json knows to leave those
// members out.
struct PageResult {
  std::string page;
  std::size_t requests = 0;
  std::size_t upstream_bytes = 0;
  std::size_t wire_bytes = 0;  // what the program's own view read from the simulator
  std::size_t html_bytes = 0;
  Stats page_ms, floor_ms;
  Stats first_byte_ms;       // until the first byte of the body
  int streamed_runs = 0;     // timed views that came as layout + notice first
  double paired_ratio = 0;   // median over runs of page / the floor run next to it
  double cpu_ms = 0;         // the program's CPU time per view
  double sim_cpu_ms = 0;     // the simulator's CPU time per view (making, compressing, sending its replies)
  long vmhwm_kb = -1;
  long vmhwm_first_view_kb = -1;  // after the first view of the process alone
  int parallel = 0;               // views sent at once after the timed runs (--parallel)
  int parallel_failed = 0;
  long vmhwm_parallel_kb = -1;    // peak RSS once they all ended
  double load_before = 0, load_after = 0;
};

// Holds the settings shared by all configurations and no results. Each run_config call starts a
// simulator of its own, and within it each run_page call starts a fresh program process, so
// neither memory peaks nor warmed-up state pass from one page to the next.
class Bench {
 public:
  Bench(std::string tallywick, std::string sim, int concurrency, int parallel = 0, int bandwidth_mbit = 0,
        bool no_gzip = false, bool no_floor = false, int cache_replies_mb = 0)
      : tallywick_(std::move(tallywick)),
        sim_(std::move(sim)),
        concurrency_(concurrency),
        parallel_(parallel),
        bandwidth_mbit_(bandwidth_mbit),
        no_gzip_(no_gzip),
        no_floor_(no_floor),
        cache_replies_mb_(cache_replies_mb) {}

  // Measures all pages against one estate at one latency and returns the JSON object for it. The
  // order matters: the simulator has to listen before its address can go into the settings file,
  // and the settings file has to exist before run_page starts the program that reads it. An
  // exception from any page leaves the whole configuration without a result.
  ojson run_config(const Estate& estate, int latency_ms, int runs, const std::vector<std::string>& pages) {
    fs::path work = twbench::make_temp_dir("tw-bench-");
    ojson out;
    // The cast comes before the multiplication so that the product is computed in 64 bits: 50000 x
    // 50000 is 2,500,000,000, more than a 32-bit int can hold.
    out["estate"] = {{"repos", estate.repos},
                     {"hosts_per_repo", estate.hosts},
                     {"rows", static_cast<long long>(estate.repos) * estate.hosts}};
    out["latency_ms"] = latency_ms;
    out["concurrency"] = concurrency_;
    out["runs"] = runs;
    ojson list = ojson::array();
    {
      // The simulator lives inside this inner block, so its Child object is gone before remove_all
      // deletes the folder it worked in.
      fs::create_directories(work / "sim");
      // Port 0 leaves the choice of port to the simulator, and its "listening on" line tells the
      // number. The seed is the same for every configuration, so that repeated runs ask for the
      // same estate.
      std::vector<std::string> sim_args = {"--port", "0", "--repos", std::to_string(estate.repos), "--hosts",
                                           std::to_string(estate.hosts), "--latency-ms", std::to_string(latency_ms),
                                           "--seed", "1", "--access-key", kAccess, "--secret-key", kSecret};
      if (bandwidth_mbit_ > 0) {
        sim_args.push_back("--bandwidth-mbit");
        sim_args.push_back(std::to_string(bandwidth_mbit_));
      }
      if (no_gzip_) sim_args.push_back("--no-gzip");
      if (cache_replies_mb_ > 0) {
        sim_args.push_back("--cache-replies");
        sim_args.push_back(std::to_string(cache_replies_mb_));
      }
      // The prefix waited for ends just before the port number, so what comes back completes the
      // address. Two minutes are allowed because a large estate has to be ready first.
      twbench::Child sim(sim_, sim_args, work / "sim");
      const std::string sim_url = "http://127.0.0.1:" + sim.wait_for_line("listening on http://127.0.0.1:",
                                                                          std::chrono::seconds(120));
      fs::path home = prepare_home(work, sim_url);
      // A client apart from the measured ones, for looking up ids and for reading and emptying the
      // request log. Its traffic therefore never shares a connection with a timed page or with the
      // floor.
      Http control;
      std::string first_repo = first_repository(control, sim_url);
      std::string first_ip;
      for (std::string page : pages) {
        replace_all(page, "<id>", first_repo);
        // The address is looked up only when a page asks for it, and once per configuration. The
        // query runs before run_page empties the request log, so it doesn't count as one of the
        // page's requests.
        if (page.find("<ip>") != std::string::npos) {
          if (first_ip.empty()) first_ip = first_address(control, sim_url, first_repo);
          replace_all(page, "<ip>", first_ip);
        }
        PageResult r = run_page(work, home, sim_url, control, page, runs, sim.pid());
        print_row(estate, latency_ms, r);
        ojson j = to_json(r);
        // The link floor needs a known bandwidth, so without --bandwidth neither member appears in
        // the JSON.
        if (bandwidth_mbit_ > 0) {
          // No view can beat the link, nor the round trips spread over the readers.
          const double link_ms = static_cast<double>(r.wire_bytes) * 8.0 / (bandwidth_mbit_ * 1e6) * 1000.0;
          // For example, 40 requests at 20 ms with 4 readers wait at least 40 x 20 / 4 = 200 ms.
          // If the page also read 12.5 MB over a 100 Mbit/s link, the bytes alone take 1000 ms,
          // and the larger figure becomes the floor.
          const double trips_ms = static_cast<double>(latency_ms) * static_cast<double>(r.requests) / concurrency_;
          const double floor = std::max(link_ms, trips_ms);
          j["link_floor_ms"] = floor;
          j["page_over_link_floor"] = floor > 0 ? r.page_ms.median / floor : 0.0;
          std::printf("  link floor %.0f ms (bytes %.0f ms, round trips %.0f ms): page / floor %.2f; cpu per view: "
                      "program %.0f ms, simulator %.0f ms\n",
                      floor, link_ms, trips_ms, floor > 0 ? r.page_ms.median / floor : 0.0, r.cpu_ms, r.sim_cpu_ms);
        }
        list.push_back(std::move(j));
      }
    }
    fs::remove_all(work);
    out["pages"] = list;
    return out;
  }

 private:
  // An isolated HOME with the settings for the simulator, and an opener that
  // does nothing in place of xdg-open.
  static fs::path prepare_home(const fs::path& work, const std::string& sim_url) {
    // The program is started with HOME set to this folder, so the benchmark neither reads nor
    // changes the settings of whoever runs it.
    fs::path home = work / "home";
    fs::path data = home / ".sembrel" / "tallywick";
    fs::create_directories(data);
    // Replacing the permissions sets mode 0700 whatever the umask left on the new folders. The
    // settings file below gets 0600 in the same way, as it holds the secret key.
    fs::permissions(home / ".sembrel", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    ojson sc;
    sc["url"] = sim_url;
    sc["access_key"] = kAccess;
    sc["secret_key"] = kSecret;
    sc["verify_tls"] = true;
    sc["note"] = "benchmark";
    twbench::write_text(data / "sc.json", sc.dump(2) + "\n");
    fs::permissions(data / "sc.json", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    fs::create_directories(work / "bin");
    // run_page puts this folder first in the child's PATH, so a call of xdg-open finds the script
    // and no browser window disturbs the timing. The script needs its execute bit, which the next
    // line sets.
    twbench::write_text(work / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(work / "bin" / "xdg-open", fs::perms::owner_all, fs::perm_options::replace);
    return home;
  }

  // The first repository of the list stands for <id> in page paths. An empty or unexpected reply
  // makes at() throw, which ends the run instead of timing a page with a bad path.
  std::string first_repository(Http& http, const std::string& sim_url) {
    Reply r = http.send("GET", sim_url + "/rest/repository?fields=id", "",
                        {std::string("X-ApiKey: accesskey=") + kAccess + "; secretkey=" + kSecret});
    auto j = nlohmann::json::parse(r.body);
    auto id = j.at("response").at(0).at("id");
    // The id may come as text or as a number. dump() of a text would keep its quotes, so "7" is
    // taken with get and 7 is printed with dump; both give the same path part.
    return id.is_string() ? id.get<std::string>() : id.dump();
  }

  static void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that itself contained the
    // searched text would not be replaced again without end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }

  // An address the repository holds, for the address page.
  std::string first_address(Http& http, const std::string& sim_url, const std::string& repo) {
    // The braces decide the JSON shape: filters and value each have one level more than an object
    // needs, which makes them arrays of one object, as in "value": [{"id": "7"}]. The offsets 0
    // and 1 ask for a single row, since one address is enough.
    ojson body = {{"type", "vuln"},
                  {"sourceType", "cumulative"},
                  {"query",
                   {{"tool", "sumip"},
                    {"type", "vuln"},
                    {"filters", {{{"filterName", "repository"}, {"operator", "="}, {"value", {{{"id", repo}}}}}}},
                    {"startOffset", 0},
                    {"endOffset", 1}}}};
    // The empty Expect: header keeps libcurl from announcing the body with Expect: 100-continue
    // and then waiting for the server's go-ahead.
    Reply r = http.send("POST", sim_url + "/rest/analysis", body.dump(),
                        {std::string("X-ApiKey: accesskey=") + kAccess + "; secretkey=" + kSecret,
                         "Content-Type: application/json", "Expect:"});
    auto j = nlohmann::json::parse(r.body);
    return j.at("response").at("results").at(0).at("ip").get<std::string>();
  }

  // Measures one page in a program process of its own. An untimed view comes first and supplies
  // the request list; then each run times the page and, right after it, a replay of that list;
  // optional parallel views come last. Memory is read between these stages, because VmHWM is a
  // peak and a later reading includes everything before it.
  PageResult run_page(const fs::path& work, const fs::path& home, const std::string& sim_url, Http& control,
                      const std::string& page, int runs, int sim_pid) {
    PageResult res;
    res.page = page;
    res.load_before = twbench::load_average();
    // The child gets the folder with the xdg-open script ahead of the inherited PATH, or ahead of
    // /usr/bin:/bin when the variable is unset. Constructing a string from the null pointer would
    // not be allowed, hence the test below.
    const char* path_env = std::getenv("PATH");
    fs::path out_dir = work / "tw";
    fs::create_directories(out_dir);
    const int port = free_port();
    twbench::Child tw(tallywick_,
                      {"--serve", "--port", std::to_string(port), "--concurrency", std::to_string(concurrency_)},
                      out_dir,
                      {{"HOME", home.string()},
                       {"PATH", (work / "bin").string() + ":" + (path_env ? path_env : "/usr/bin:/bin")},
                       {"SEMBREL_PORTABLE", std::nullopt},
                       {"TALLYWICK_PORTABLE", std::nullopt},
                       {"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt}});
    // The line goes on after the port with a slash and a path, so the text is cut at the first
    // slash: 40123/repos would leave 40123.
    std::string rest = tw.wait_for_line("http://127.0.0.1:", std::chrono::seconds(30));
    const std::string base = "http://127.0.0.1:" + rest.substr(0, rest.find('/'));

    Http browser;
    // One view first: it warms both processes and gives the requests to replay.
    control.send("DELETE", sim_url + "/_sim/requests");
    Reply first = browser.send("GET", base + page);
    if (first.status != 200) throw std::runtime_error(page + " answered " + std::to_string(first.status));
    // A page can answer 200 and still show an error box. Timing it would measure the error path,
    // and the logged requests would not be those of the real page.
    if (first.body.find("class=\"alert error\"") != std::string::npos)
      throw std::runtime_error(page + " shows an error");
    // Must be read before any further view: the peak would then cover several views, and the cost
    // of a single one could no longer be told apart.
    res.vmhwm_first_view_kb = twbench::proc_status_kb(tw.pid(), "VmHWM");
    std::vector<SimRequest> reqs = requests_from_log(control.send("GET", sim_url + "/_sim/requests").body);
    control.send("DELETE", sim_url + "/_sim/requests");
    res.requests = reqs.size();
    // Summed over the first view alone, so this is the traffic of one page view and can go
    // straight into the link floor.
    for (const auto& r : reqs) res.wire_bytes += r.reply_bytes;
    res.html_bytes = first.body.size();

    Http bare;
    // An untimed pass that gives the reply total and warms the bare client's connection, just as
    // the first view did for the program. With --no-floor the total stays 0.
    if (!no_floor_) res.upstream_bytes = replay(bare, sim_url, reqs, headers_.get, headers_.post);
    // Page and floor alternate, so a change of machine load hits both alike.
    std::vector<double> page_ms, floor_ms, ratios, first_byte_ms;
    // Read after the first view, so start-up and warm-up don't count. Until the closing reading
    // the program serves nothing but the timed views, and dividing by their number gives the cost
    // of one.
    const double cpu0 = twbench::proc_cpu_ms(tw.pid());
    double sim_cpu = 0;
    for (int i = 0; i < runs; ++i) {
      // The simulator's CPU time is taken around each page view separately, because the replay
      // further down also makes it work and one reading around the whole loop would charge that to
      // the page.
      const double sim0 = twbench::proc_cpu_ms(sim_pid);
      TimedReply r = browser.timed_get(base + page);
      sim_cpu += twbench::proc_cpu_ms(sim_pid) - sim0;
      page_ms.push_back(r.total_ms);
      first_byte_ms.push_back(r.first_byte_ms);
      if (r.status != 200) throw std::runtime_error(page + " answered " + std::to_string(r.status));
      // Counts the views whose body contains the notice; the text is searched after the whole
      // reply has arrived, so the search adds nothing to the measured times.
      if (r.body.find(kNoticeMark) != std::string::npos) ++res.streamed_runs;
      if (no_floor_) continue;
      auto t0 = std::chrono::steady_clock::now();
      replay(bare, sim_url, reqs, headers_.get, headers_.post);
      floor_ms.push_back(ms_since(t0));
      // Each page time is divided by the floor measured right after it. With page times 100, 110
      // and 300 ms and floors 100, 100 and 300 ms the ratios are 1.0, 1.1 and 1.0, median 1.0,
      // although the medians taken apart give 110 / 100 = 1.1.
      ratios.push_back(page_ms.back() / floor_ms.back());
    }
    res.cpu_ms = (twbench::proc_cpu_ms(tw.pid()) - cpu0) / runs;
    res.sim_cpu_ms = sim_cpu / runs;
    res.paired_ratio = stats_of(ratios).median;
    // Clears what the timed views and replays logged. The next page empties the log again before
    // its first view, so the parallel views that may follow here don't end up in its request list.
    control.send("DELETE", sim_url + "/_sim/requests");
    // Read before the parallel views start, so that this peak describes views made one at a time.
    res.vmhwm_kb = twbench::proc_status_kb(tw.pid(), "VmHWM");
    // One view at once would be no different from the timed runs, so 0 and 1 both skip this part
    // and the result has no parallel members.
    if (parallel_ > 1) {
      // Views side by side, each with a client of its own: heavy views take
      // turns, so the peak stays near that of a few views, not of all.
      std::vector<std::thread> views;
      // Atomic because several threads may count a failure at the same moment.
      std::atomic<int> failed{0};
      for (int i = 0; i < parallel_; ++i)
        views.emplace_back([&] {
          // An exception that left a thread's function would end the whole benchmark through
          // std::terminate. It is caught here, reported and counted, and the other views go on.
          try {
            Http own;
            if (own.send("GET", base + page).status != 200) ++failed;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_pages: a parallel view of %s failed: %s\n", page.c_str(), e.what());
            ++failed;
          }
        });
      // The threads hold references to local variables of this function, so they must all be
      // joined before it goes on; only then are the failure count and the peak final.
      for (auto& v : views) v.join();
      res.parallel = parallel_;
      res.parallel_failed = failed.load();
      res.vmhwm_parallel_kb = twbench::proc_status_kb(tw.pid(), "VmHWM");
      std::printf("%d parallel views of %s: peak %.1f MiB, %d failed\n", parallel_, page.c_str(),
                  static_cast<double>(res.vmhwm_parallel_kb) / 1024.0, res.parallel_failed);
    }
    res.page_ms = stats_of(page_ms);
    res.floor_ms = stats_of(floor_ms);
    res.first_byte_ms = stats_of(first_byte_ms);
    res.load_after = twbench::load_average();
    return res;
  }

  static ojson to_json(const PageResult& r) {
    ojson j;
    j["page"] = r.page;
    j["requests"] = r.requests;
    j["upstream_bytes"] = r.upstream_bytes;
    j["wire_bytes"] = r.wire_bytes;
    j["html_bytes"] = r.html_bytes;
    j["page_ms"] = twbench::to_json(r.page_ms);
    j["floor_ms"] = twbench::to_json(r.floor_ms);
    // Without a floor, as with --no-floor, the ratio is written as 0 rather than dividing by zero.
    // Readers of the file can tell this from floor_measured at the top level.
    j["ratio"] = r.floor_ms.median > 0 ? r.page_ms.median / r.floor_ms.median : 0.0;
    j["paired_ratio_median"] = r.paired_ratio;
    j["program_cpu_ms_per_view"] = r.cpu_ms;
    j["sim_cpu_ms_per_view"] = r.sim_cpu_ms;
    j["first_byte_ms"] = twbench::to_json(r.first_byte_ms);
    j["streamed_runs"] = r.streamed_runs;
    j["vmhwm_kb"] = r.vmhwm_kb;
    j["vmhwm_first_view_kb"] = r.vmhwm_first_view_kb;
    if (r.parallel > 0) {
      j["parallel_views"] = r.parallel;
      j["parallel_failed"] = r.parallel_failed;
      j["vmhwm_parallel_kb"] = r.vmhwm_parallel_kb;
    }
    j["load_before"] = r.load_before;
    j["load_after"] = r.load_after;
    return j;
  }

  // Prints one table row as soon as a page is done. The column widths have to match the heading
  // printed in main. The spread is the slowest minus the fastest page time, sizes are in units of
  // 10^6 bytes, and the memory peak is turned from KiB into MiB.
  static void print_row(const Estate& e, int latency_ms, const PageResult& r) {
    char estate[32];
    std::snprintf(estate, sizeof estate, "%dx%d", e.repos, e.hosts);
    std::printf("%-10s %5d %-22s %5zu %8.1f %9.1f %8.1f %9.1f %6.2f %6.2f %8.1f %8.1f %5.1f %8.1f %4d/%d\n", estate,
                latency_ms,
                r.page.c_str(), r.requests, static_cast<double>(r.upstream_bytes) / 1e6, r.page_ms.median,
                r.page_ms.max - r.page_ms.min, r.floor_ms.median,
                r.floor_ms.median > 0 ? r.page_ms.median / r.floor_ms.median : 0.0, r.paired_ratio, r.cpu_ms,
                static_cast<double>(r.vmhwm_kb) / 1024.0, r.load_after, r.first_byte_ms.median, r.streamed_runs,
                static_cast<int>(r.page_ms.runs.size()));
    // Output to a pipe or a file is buffered in blocks, so without the flush the rows of a long
    // benchmark would show up late.
    std::fflush(stdout);
  }

  std::string tallywick_, sim_;
  int concurrency_;
  int parallel_;
  int bandwidth_mbit_;
  bool no_gzip_;
  bool no_floor_;
  int cache_replies_mb_;
  // Owns the header lists whose raw pointers replay borrows. As a member it outlives every
  // run_page call that uses them.
  twbench::SimHeaders headers_;
};

// Ends the process with status 2, which keeps wrong arguments apart from status 1 for a failed
// benchmark. Being noreturn, it lets main go on after a call without a return of its own.
[[noreturn]] void usage() {
  std::cerr << "usage: bench_pages --tallywick EXE --sim EXE [--estate RxH]... [--latency MS]...\n"
               "                   [--runs N] [--latency-runs N] [--page PATH]... [--concurrency N]\n"
               "                   [--large] [--parallel N] [--bandwidth MBIT] [--no-gzip] [--no-floor]\n"
               "                   [--cache-replies MB] [--out FILE]\n";
  std::exit(2);
}

// Pages whose time is compared with the sequential floor under latency.
bool is_fan_out_page(const std::string& page) {
  return page == "/repos" || page == "/stale" || page == "/churn" || page == "/cidr";
}

// Returns a pointer into the given array, valid only while that array is unchanged, or null when
// no configuration has this row count and latency. Of two equal configurations the first one is
// found.
const ojson* find_config(const ojson& configs, long long rows, int latency_ms) {
  for (const auto& c : configs)
    if (c["latency_ms"] == latency_ms && c["estate"]["rows"].get<long long>() == rows) return &c;
  return nullptr;
}

}  // namespace

// Reads the options, fills in defaults, runs every estate at every latency and then derives the
// summaries from the collected JSON. The results file is written even when a configuration failed,
// with those that were finished before, and the exit status then tells of the failure.
int main(int argc, char** argv) {
  std::string tallywick, sim;
  std::vector<Estate> estates;
  std::vector<int> latencies;
  std::vector<std::string> pages;
  // The parser keeps both run counts at 1 or more because run_page divides by them, and
  // concurrency between 1 and 16 because it divides the round trips of the link floor.
  int runs = 7, latency_runs = 3, concurrency = 4, parallel = 0, bandwidth = 0, cache_replies = 0;
  bool large = false, runs_given = false, no_gzip = false, no_floor = false;
  std::optional<fs::path> out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--large") {
      large = true;
      continue;
    }
    if (a == "--no-gzip") {
      no_gzip = true;
      continue;
    }
    if (a == "--no-floor") {
      no_floor = true;
      continue;
    }
    // The options without a value have been handled above, so whatever arrives here needs a
    // following argument. An unknown option ends in usage() as well, either here or at the end of
    // the chain.
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    if (a == "--tallywick") tallywick = v;
    else if (a == "--sim") sim = v;
    else if (a == "--estate") {
      // Splits at the first x: 20x5000 gives 20 repositories from the part before it and 5000
      // hosts from the part after it.
      auto x = v.find('x');
      if (x == std::string::npos) usage();
      estates.push_back({std::atoi(v.substr(0, x).c_str()), std::atoi(v.substr(x + 1).c_str())});
    } else if (a == "--latency") latencies.push_back(std::atoi(v.c_str()));
    else if (a == "--runs") runs = std::max(1, std::atoi(v.c_str())), runs_given = true;
    else if (a == "--latency-runs") latency_runs = std::max(1, std::atoi(v.c_str()));
    else if (a == "--page") pages.push_back(v);
    else if (a == "--concurrency") concurrency = std::clamp(std::atoi(v.c_str()), 1, 16);
    else if (a == "--parallel") parallel = std::clamp(std::atoi(v.c_str()), 0, 64);
    else if (a == "--bandwidth") bandwidth = std::clamp(std::atoi(v.c_str()), 0, 100000);
    else if (a == "--cache-replies") cache_replies = std::clamp(std::atoi(v.c_str()), 0, 65536);
    else if (a == "--out") out = v;
    else usage();
  }
  if (tallywick.empty() || sim.empty()) usage();
  if (large) {
    // A million rows read to the end: one view is enough to see the peak.
    if (estates.empty()) estates = {{20, 50000}};
    if (latencies.empty()) latencies = {0};
    if (pages.empty()) pages = {"/stale"};
    if (!runs_given) runs = 1;
    // In this mode one count serves every latency, so a separately given --latency-runs has no
    // effect.
    latency_runs = runs;
  }
  // These defaults make 10,000, 100,000 and 200,000 rows. The last one is the largest and so
  // supplies the headline.
  if (estates.empty()) estates = {{5, 2000}, {20, 5000}, {40, 5000}};
  if (latencies.empty()) latencies = {0, 20};
  if (pages.empty())
    pages = {"/repos", "/stale", "/churn", "/cidr", "/scan-results", "/repos/<id>", "/repos/<id>/ip/<ip>",
             "/license", "/reclaim"};
  if (!out) out = fs::path(TW_BENCH_RESULTS_DIR) / (large ? "pages-large.json" : "pages.json");

  // Called while the program still has a single thread and before any client exists, since the
  // first use of libcurl would otherwise do this set-up itself.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ojson result;
  result["benchmark"] = large ? "pages-large" : "pages";
  result["build_type"] = TW_BUILD_TYPE;
  result["started"] = static_cast<long long>(std::time(nullptr));
  result["load_average_start"] = twbench::load_average();
  result["cores"] = std::thread::hardware_concurrency();
  result["concurrency"] = concurrency;
  result["bandwidth_mbit"] = bandwidth;
  result["sim_gzip"] = !no_gzip;
  result["floor_measured"] = !no_floor;
  result["sim_cache_replies_mb"] = cache_replies;
  result["note"] =
      "page_ms: GET of the page against tallywick --serve --concurrency N, until the last byte of the answer "
      "(streamed or not); floor_ms: bare libcurl replay of the same upstream requests, one after the other on one "
      "reused connection, replies not parsed (the sequential floor); ratio = median page / median floor; "
      "paired_ratio_median: median of page / floor over runs taken side by side (less sensitive to load drift); "
      "first_byte_ms: until the first byte of the body (for a streamed page the layout and the progress notice); "
      "streamed_runs: timed views that began with the progress notice; "
      "program_cpu_ms_per_view: CPU time of tallywick per view; vmhwm_kb: peak RSS of the tallywick process "
      "(VmHWM of its /proc status) after all views of that page, one process per page; vmhwm_first_view_kb: the same "
      "after the first view of that process";
  ojson configs = ojson::array();

  std::printf("bench_pages: build %s, %u cores, load %.2f, tallywick --concurrency %d\n\n", TW_BUILD_TYPE,
              std::thread::hardware_concurrency(), twbench::load_average(), concurrency);
  std::printf("%-10s %5s %-22s %5s %8s %9s %8s %9s %6s %6s %8s %8s %5s %8s %6s\n", "estate", "lat", "page", "reqs",
              "MB up", "page ms", "spread", "floor ms", "ratio", "paired", "cpu ms", "HWM MiB", "load", "1st B ms",
              "stream");
  int failures = 0;
  try {
    // Lives only inside the try block, so the header lists it owns are released before
    // curl_global_cleanup at the end.
    Bench bench(tallywick, sim, concurrency, parallel, bandwidth, no_gzip, no_floor, cache_replies);
    for (int latency : latencies) {
      for (const Estate& e : estates) {
        // Appended only when the whole configuration is done. An exception leaves both loops, so
        // later configurations aren't tried, but the earlier ones stay in the array.
        configs.push_back(bench.run_config(e, latency, latency > 0 ? latency_runs : runs, pages));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pages: %s\n", e.what());
    failures = 1;
  }
  result["configs"] = configs;
  result["load_average_end"] = twbench::load_average();

  // Headline: the largest estate without added latency.
  const double memory_goal_mib = large ? 200 : 150;
  // Points into configs, which isn't changed any more from here on, so the pointer stays valid. It
  // remains null when no configuration ran without latency, and then both headlines are left out.
  const ojson* largest = nullptr;
  for (const auto& c : configs) {
    if (c["latency_ms"] != 0) continue;
    // Only a strictly larger estate replaces the current one, so among equal row counts the first
    // stays.
    if (!largest || c["estate"]["rows"].get<long long>() > (*largest)["estate"]["rows"].get<long long>()) largest = &c;
  }
  if (largest) {
    ojson headline = ojson::array();
    std::printf("\nheadline, %lld rows, no added latency (goals: ratio <= 1.3, peak memory < %.0f MiB, first byte "
                "< 300 ms where the page calls the server more than once):\n",
                (*largest)["estate"]["rows"].get<long long>(), memory_goal_mib);
    for (const auto& p : (*largest)["pages"]) {
      const double ratio = p["ratio"].get<double>();
      const double mib = p["vmhwm_kb"].get<double>() / 1024.0;
      const double first_view_mib = p["vmhwm_first_view_kb"].get<double>() / 1024.0;
      const double paired = p["paired_ratio_median"].get<double>();
      const double first = p["first_byte_ms"]["median"].get<double>();
      // The ratio goal applies to the pages that fan out, or to every page in large mode, and only
      // when a floor was measured. Other pages still print their ratio, but with no verdict beside
      // it.
      const bool goal = !no_floor && (large || is_fan_out_page(p["page"].get<std::string>()));
      std::printf(
          "  %-22s page/floor %5.2f %-8s (paired %5.2f)  peak %6.1f MiB %-8s (first view %6.1f)  first byte %7.1f ms "
          "%s\n",
          p["page"].get<std::string>().c_str(), ratio, !goal ? "" : ratio <= 1.3 ? "(met)" : "(missed)", paired, mib,
          mib < memory_goal_mib ? "(met)" : "(missed)", first_view_mib, first,
                  p["requests"].get<long long>() < 2 ? "" : first < 300 ? "(met)" : "(missed)");
      headline.push_back({{"page", p["page"]},
                          {"ratio", ratio},
                          {"paired_ratio_median", paired},
                          {"vmhwm_mib", mib},
                          {"vmhwm_first_view_mib", first_view_mib},
                          {"page_ms", p["page_ms"]["median"]},
                          {"first_byte_ms", first},
                          {"requests", p["requests"]}});
    }
    result["headline"] = {{"rows", (*largest)["estate"]["rows"]},
                          {"latency_ms", 0},
                          {"concurrency", concurrency},
                          {"memory_goal_mib", memory_goal_mib},
                          {"pages", headline}};

    // The same estate with latency: reading side by side against the sequential floor.
    int latency = 0;
    // The highest latency is taken because it shows most clearly what reading side by side gains.
    // With no latency above 0 the block below is skipped.
    for (int l : latencies) latency = std::max(latency, l);
    if (const ojson* slow = latency > 0 ? find_config(configs, (*largest)["estate"]["rows"], latency) : nullptr) {
      ojson slow_pages = ojson::array();
      std::printf("\nheadline, %lld rows, %d ms per request, concurrency %d (goals: page / sequential floor <= 0.4 "
                  "for /repos, /stale, /churn, /cidr; first byte < 300 ms):\n",
                  (*slow)["estate"]["rows"].get<long long>(), latency, concurrency);
      for (const auto& p : (*slow)["pages"]) {
        const double ratio = p["ratio"].get<double>();
        const double first = p["first_byte_ms"]["median"].get<double>();
        // The goal of 0.4 rests on overlapping waits: 40 requests of 20 ms take 800 ms one after
        // the other but 200 ms spread over 4 readers, a ratio of 0.25, which leaves room for the
        // page's own work.
        const bool goal = is_fan_out_page(p["page"].get<std::string>());
        std::printf("  %-22s page %8.1f ms  floor %8.1f ms  page/floor %5.2f %-8s first byte %7.1f ms (max %7.1f) %s\n",
                    p["page"].get<std::string>().c_str(), p["page_ms"]["median"].get<double>(),
                    p["floor_ms"]["median"].get<double>(), ratio, !goal ? "" : ratio <= 0.4 ? "(met)" : "(missed)",
                    first, p["first_byte_ms"]["max"].get<double>(),
                    p["requests"].get<long long>() < 2 ? "" : first < 300 ? "(met)" : "(missed)");
        slow_pages.push_back({{"page", p["page"]},
                              {"page_ms", p["page_ms"]["median"]},
                              {"floor_ms", p["floor_ms"]["median"]},
                              {"ratio", ratio},
                              {"paired_ratio_median", p["paired_ratio_median"]},
                              {"first_byte_ms", first},
                              {"requests", p["requests"]},
                              {"vmhwm_mib", p["vmhwm_kb"].get<double>() / 1024.0}});
      }
      result["headline_latency"] = {{"rows", (*slow)["estate"]["rows"]},
                                    {"latency_ms", latency},
                                    {"concurrency", concurrency},
                                    {"pages", slow_pages}};
    }
  }

  // First byte of every page that calls the server more than once, worst over all estates and latencies.
  ojson first_bytes = ojson::object();
  for (const auto& c : configs) {
    for (const auto& p : c["pages"]) {
      // A page with fewer than two requests has little to stream ahead of, so the first-byte goal
      // isn't applied to it, here or in the headlines.
      if (p["requests"].get<long long>() < 2) continue;
      std::string page = p["page"].get<std::string>();
      const double worst = p["first_byte_ms"]["max"].get<double>();
      // The test for the key has to come first, because a page not yet seen has no max_ms to
      // compare. With worst times of 120, 340 and 200 ms the entry is set, replaced, and then kept
      // at 340 along with the rows and latency it came from.
      if (!first_bytes.contains(page) || first_bytes[page]["max_ms"].get<double>() < worst)
        first_bytes[page] = {{"max_ms", worst},
                             {"median_ms", p["first_byte_ms"]["median"]},
                             {"rows", c["estate"]["rows"]},
                             {"latency_ms", c["latency_ms"]}};
    }
  }
  if (!first_bytes.empty()) {
    std::printf("\nfirst byte, worst view over all estates and latencies (goal < 300 ms):\n");
    for (const auto& [page, f] : first_bytes.items())
      std::printf("  %-22s %7.1f ms (%lld rows, %d ms per request) %s\n", page.c_str(), f["max_ms"].get<double>(),
                  f["rows"].get<long long>(), f["latency_ms"].get<int>(),
                  f["max_ms"].get<double>() < 300 ? "(met)" : "(missed)");
    result["first_byte_worst"] = first_bytes;
  }
  result["finished"] = static_cast<long long>(std::time(nullptr));
  // A bare file name such as out.json has no parent path and needs no folder.
  if (out->has_parent_path()) fs::create_directories(out->parent_path());
  twbench::write_text(*out, result.dump(2) + "\n");
  std::printf("\nwrote %s\n", out->c_str());
  curl_global_cleanup();
  return failures;
}
