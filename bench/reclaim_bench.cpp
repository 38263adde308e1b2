// Cost of one reclaim plan against tallywick-sim (the scan result listing,
// one paged address enumeration per stored result, the estimate), beside the
// floor: the same requests replayed by a bare libcurl client on one reused
// connection, replies not parsed. The estimate alone is timed as well.
//
// Usage: bench_reclaim --sim EXE [--repos N] [--hosts N] [--runs N] [--out FILE]
// The default estate, 30 repositories of 1600 addresses, stores about 300
// scan results of about 1000 addresses each; the figures say what it held.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "bench_http.h"
#include "bench_util.h"
#include "tallywick/sc/result_addresses.h"
#include "tallywick/sc/fanout.h"
#include "tallywick/sc/client.h"
#include "tallywick/scans/reclaim_plan.h"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using twbench::ms_since;
using twbench::stats_of;

using twbench::Http;
using twbench::kAccess;
using twbench::kSecret;

// One entry of the simulator's request log. The target is appended to the simulator's base URL for
// the replay, and the body is sent along as it was logged.
struct SimRequest {
  std::string method, target, body;
};

// Throws on a status of 400 or above, so that an error page is not handed to the JSON parser as if
// it were the request log.
std::string get_text(Http& http, const std::string& url) {
  twbench::Reply r = http.send("GET", url);
  if (r.status >= 400) throw std::runtime_error("GET " + url + " failed");
  return r.body;
}

// Timings in milliseconds and the yield of one plan. estimate_ms is a part of ms, not an addition
// to it.
struct PlanRun {
  double ms = 0, estimate_ms = 0;
  tallywick::scans::ReclaimPlan plan;
  long long addresses = 0;  // rows read, over all results
};

// What the reclaim page does to make its plan, without the licence figures.
PlanRun plan_once(const std::string& sim_url, int concurrency) {
  PlanRun run;
  // The clock starts before the client exists, so setting up the client counts towards the plan's
  // time.
  auto t0 = std::chrono::steady_clock::now();
  tallywick::sc::TenableScClient client(tallywick::sc::ScCreds{sim_url, kAccess, kSecret, true, ""});
  auto results = client.list_scan_results();
  auto held = tallywick::sc::read_result_addresses(client, results, concurrency);
  tallywick::scans::ScanDefinitions scans{true, client.list_scans(), ""};
  // The second clock starts once the scan results, their addresses and the scan definitions are in
  // memory, so estimate_ms covers plan_reclaim and no requests.
  auto t1 = std::chrono::steady_clock::now();
  run.plan = tallywick::scans::plan_reclaim(results, held, scans);
  run.estimate_ms = ms_since(t1);
  run.ms = ms_since(t0);
  // Counted after both clocks have been read, so the tally adds nothing to the timings.
  for (const auto& h : held) run.addresses += static_cast<long long>(h.size());
  return run;
}

[[noreturn]] void usage() {
  std::cerr << "usage: bench_reclaim --sim EXE [--repos N] [--hosts N] [--runs N] [--concurrency N] [--out FILE]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string sim_exe;
  int repos = 30, hosts = 1600, runs = 5, concurrency = tallywick::sc::kDefaultConcurrency;
  fs::path out = fs::path(TW_BENCH_RESULTS_DIR) / "reclaim.json";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Options come in pairs of name and value, so a name at the end of the line with no value
    // after it leads to the usage text and exit status 2.
    if (i + 1 >= argc) usage();
    // For the numeric options atoi gives 0 for text that is no number, and the limits below raise
    // that to 1. A concurrency of 40 becomes 16.
    std::string v = argv[++i];
    if (a == "--sim") sim_exe = v;
    else if (a == "--repos") repos = std::max(1, std::atoi(v.c_str()));
    else if (a == "--hosts") hosts = std::max(1, std::atoi(v.c_str()));
    else if (a == "--runs") runs = std::max(1, std::atoi(v.c_str()));
    else if (a == "--concurrency") concurrency = std::clamp(std::atoi(v.c_str()), 1, 16);
    else if (a == "--out") out = v;
    else usage();
  }
  if (sim_exe.empty()) usage();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  fs::path work = twbench::make_temp_dir("tw-bench-reclaim-");
  // Port 0 lets the system pick a free port, and the fixed seed gives the same random draws from
  // one benchmark run to the next.
  twbench::Child sim(sim_exe,
                     {"--port", "0", "--repos", std::to_string(repos), "--hosts", std::to_string(hosts), "--seed", "1",
                      "--access-key", kAccess, "--secret-key", kSecret},
                     work);
  // The port is known once the simulator has printed its listening line, so no request can be sent
  // before this returns.
  const std::string sim_url =
      "http://127.0.0.1:" + sim.wait_for_line("listening on http://127.0.0.1:", std::chrono::seconds(120));
  Http http;
  twbench::SimHeaders headers;

  std::printf("bench_reclaim: build %s, %u cores, load %.2f, estate %d x %d\n", TW_BUILD_TYPE,
              std::thread::hardware_concurrency(), twbench::load_average(), repos, hosts);
  // A first plan warms the simulator and yields the requests a plan sends.
  http.send("DELETE", sim_url + "/_sim/requests");
  // This plan is left out of the timings. Its counts are the ones reported later, and its requests
  // are what the floor replays, so the log is cleared before it and read right after it.
  PlanRun first = plan_once(sim_url, concurrency);
  std::vector<SimRequest> reqs;
  for (const auto& e : nlohmann::json::parse(get_text(http, sim_url + "/_sim/requests")))
    reqs.push_back({e.at("method").get<std::string>(), e.at("target").get<std::string>(), e.at("body").get<std::string>()});

  std::vector<double> plan_ms, floor_ms, estimate_ms, paired;
  std::size_t upstream_bytes = 0;
  // Each round times a plan and then the floor straight after it, so both halves of a pair meet
  // much the same machine load.
  for (int r = 0; r < runs; ++r) {
    PlanRun run = plan_once(sim_url, concurrency);
    plan_ms.push_back(run.ms);
    estimate_ms.push_back(run.estimate_ms);
    auto t0 = std::chrono::steady_clock::now();
    // Starts from zero in each round, so upstream_bytes ends as the volume of one replay and not
    // as the sum over the runs.
    std::size_t bytes = 0;
    // The requests go out one after another in logged order. A status of 400 or above ends the
    // benchmark, because a refused request could make the floor look cheaper than it is.
    for (const auto& q : reqs)
      if (http.fetch_discard(q.method, sim_url + q.target, q.body, q.method == "POST" ? headers.post : headers.get,
                             bytes) >= 400)
        throw std::runtime_error("replay: " + q.target + " failed");
    floor_ms.push_back(ms_since(t0));
    upstream_bytes = bytes;
    paired.push_back(plan_ms.back() / floor_ms.back());
  }

  const auto plan = stats_of(plan_ms), floor = stats_of(floor_ms), estimate = stats_of(estimate_ms);
  const long long results = first.plan.results_examined;
  // With no stored results the mean is printed as 0 instead of dividing by zero.
  std::printf("%lld stored results, %lld addresses read (%.0f per result), %zu requests, %.1f MB upstream\n",
              results, first.addresses, results ? static_cast<double>(first.addresses) / results : 0.0, reqs.size(),
              upstream_bytes / 1e6);
  std::printf("%zu candidates, up to %lld slots together, %zu unreadable\n", first.plan.candidates.size(),
              first.plan.total_slots, first.plan.unreadable.size());
  std::printf("plan      %9.1f ms median (%.1f .. %.1f)\n", plan.median, plan.min, plan.max);
  std::printf("floor     %9.1f ms median (%.1f .. %.1f)\n", floor.median, floor.min, floor.max);
  std::printf("estimate  %9.1f ms median (the pure computation within the plan)\n", estimate.median);
  // The two ratios can differ. Plans of 10, 20 and 30 ms over floors of 10, 10 and 20 ms give 20 /
  // 10 = 2.00 from the medians, but the pairs give 1, 2 and 1.5, whose median is 1.50.
  std::printf("ratio     %9.2f (median plan / median floor; paired median %.2f)\n", plan.median / floor.median,
              stats_of(paired).median);

  ojson result;
  result["benchmark"] = "reclaim";
  result["build_type"] = TW_BUILD_TYPE;
  result["started"] = static_cast<long long>(std::time(nullptr));
  result["cores"] = std::thread::hardware_concurrency();
  result["load_average"] = twbench::load_average();
  result["note"] =
      "plan_ms: scan result listing, one paged address enumeration per stored result (up to `concurrency` clients side by side) and "
      "the estimate, in process against tallywick-sim; floor_ms: bare libcurl replay of the same requests on one "
      "reused connection, replies not parsed; estimate_ms: the pure computation alone";
  result["estate"] = {{"repos", repos}, {"hosts_per_repo", hosts}};
  result["stored_results"] = results;
  result["addresses_read"] = first.addresses;
  result["requests"] = reqs.size();
  result["upstream_bytes"] = upstream_bytes;
  result["candidates"] = first.plan.candidates.size();
  result["total_slots"] = first.plan.total_slots;
  result["runs"] = runs;
  result["concurrency"] = concurrency;
  result["plan_ms"] = twbench::to_json(plan);
  result["floor_ms"] = twbench::to_json(floor);
  result["estimate_ms"] = twbench::to_json(estimate);
  result["ratio"] = plan.median / floor.median;
  result["paired_ratio_median"] = stats_of(paired).median;
  // A bare file name has no parent path, and there is then no directory to create.
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  twbench::write_text(out, result.dump(2) + "\n");
  std::printf("written to %s\n", out.string().c_str());
  fs::remove_all(work);
  return 0;
}
