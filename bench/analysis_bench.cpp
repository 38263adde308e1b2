// Times the three IP analyses over a large generated corpus of IP rows and
// reports peak memory. Usage: bench_analysis [--rows N] [--runs N] [--out FILE]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/analysis/churn.h"
#include "tallywick/analysis/cidr.h"
#include "tallywick/analysis/stale.h"

namespace {

using tallywick::sc::IpRow;
namespace an = tallywick::analysis;

constexpr long long kDay = 86400;
// A fixed epoch second stands in for the clock, so ages, and the stale counts that follow from
// them, do not drift between runs on different days.
constexpr long long kNow = 1'750'000'000;

// Small deterministic generator (xorshift64*), so every run sees the same corpus.
struct Rng {
  // The state must start nonzero: shifts and xors of zero give zero, so next() would return 0 for
  // ever.
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
  // n must not be zero, since it is a modulus. Each call uses up one draw, so adding, removing or
  // reordering calls in generate() changes every row after that point.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }
};

std::string quad(unsigned a, unsigned b, unsigned c, unsigned d) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

// Rows shaped like a mid-sized site: 40 repositories of 5000 rows (the page cap),
// a few busy /24s per repository, DHCP hosts seen on several addresses, names in
// mixed case with the odd stray blank or non-ASCII letter, some rows never scanned,
// a sprinkle of IPv6 rows, each repository's rows in the server's order.
std::vector<IpRow> generate(std::size_t count) {
  static const char* const kOs[] = {"cpe:/o:microsoft:windows_10", "cpe:/o:canonical:ubuntu_linux:22.04",
                                    "Microsoft Windows Server 2019", "", "cpe:/o:redhat:enterprise_linux:9",
                                    "Cisco IOS 15"};
  Rng rng{0x9E3779B97F4A7C15ULL};
  std::vector<IpRow> rows;
  // Reserving up front avoids regrowth, where old and new buffers exist together and would lift
  // the peak memory read after generation.
  rows.reserve(count);
  const std::size_t repos = 40;
  std::vector<long long> seen;
  for (std::size_t repo = 1; repo <= repos; ++repo) {
    // Integer shares meet without gaps, because one repository's end is the next one's begin and
    // the last end is count. 200000 rows give 5000 each; 100 rows give 0 to 2, then 2 to 5, and so
    // on.
    const std::size_t begin = count * (repo - 1) / repos, end = count * repo / repos;
    // Most hosts are scanned weekly; a long tail has not been seen for months.
    seen.clear();
    for (std::size_t i = begin; i < end; ++i) {
      // One draw picks the age band: 55% are under 30 days, 25% lie between 30 and 180 days, and
      // 20% between 180 and 730 days.
      const auto pick = rng.below(100);
      const long long age = pick < 55   ? static_cast<long long>(rng.below(30 * kDay))
                            : pick < 80 ? static_cast<long long>(30 * kDay + rng.below(150 * kDay))
                                        : static_cast<long long>(180 * kDay + rng.below(550 * kDay));
      // Zero marks a row without a scan time, for about 8% of rows.
      seen.push_back(rng.chance(8) ? 0 : kNow - age);
    }
    // The server hands each repository's rows latest scan first; rows without a time last.
    std::sort(seen.begin(), seen.end(), [](long long a, long long b) {
      // When just one of the two is zero, the nonzero one goes first. Two zeros compare as equal
      // through the next line, which keeps this a valid strict ordering for std::sort.
      if ((a == 0) != (b == 0)) return b == 0;
      return a > b;
    });

    const auto site = static_cast<unsigned>(repo);
    for (long long last_seen : seen) {
      IpRow r;
      r.repository_id = static_cast<long long>(repo);
      // The chances are nested, so each applies to what the earlier branches left: 2% IPv6, 70% of
      // the other 98% (68.6%) in 10.x, 60% of the remaining 29.4% (about 17.6%) in 172.16 to
      // 172.31, and about 11.8% in 192.168.
      if (rng.chance(2)) {
        r.ip = "fd00:" + std::to_string(site) + "::" + std::to_string(rng.below(65536));
      } else if (rng.chance(70)) {
        // Dense client subnets: 10.site.(0..15).x
        r.ip = quad(10, site, static_cast<unsigned>(rng.below(16)), static_cast<unsigned>(1 + rng.below(254)));
      } else if (rng.chance(60)) {
        r.ip = quad(172, 16 + static_cast<unsigned>(rng.below(16)), static_cast<unsigned>(rng.below(256)),
                    static_cast<unsigned>(1 + rng.below(254)));
      } else {
        r.ip = quad(192, 168, static_cast<unsigned>(rng.below(256)), static_cast<unsigned>(1 + rng.below(254)));
      }

      // DHCP clients come from a small pool per repository, so names repeat.
      const auto host = rng.below(rng.chance(50) ? 400 : 3000);
      const auto pick = rng.below(100);
      // 55% of rows get a DNS name, 20% a NetBIOS name and 3% a non-ASCII DNS name; the remaining
      // 22% have neither.
      if (pick < 55) {
        r.dns = "ws-" + std::to_string(host) + ".corp.example.test";
        if (rng.chance(10)) r.dns = "WS-" + std::to_string(host) + ".CORP.EXAMPLE.TEST";
        if (rng.chance(3)) r.dns += " ";
      } else if (pick < 75) {
        r.netbios = "WS" + std::to_string(host);
      } else if (pick < 78) {
        r.dns = "ÄPFEL-" + std::to_string(host) + ".example.test";
      }
      r.os = kOs[rng.below(std::size(kOs))];
      r.macAddress = rng.chance(60) ? "00:50:56:aa:bb:" + std::to_string(10 + rng.below(90)) : "";
      r.last_seen = last_seen;
      r.severity_info = static_cast<long long>(rng.below(60));
      r.severity_low = static_cast<long long>(rng.below(10));
      r.severity_medium = static_cast<long long>(rng.below(8));
      r.severity_high = static_cast<long long>(rng.below(4));
      r.severity_critical = static_cast<long long>(rng.below(2));
      // With the ranges above, the score peaks at 40 + 30 + 21 + 9 = 100. Informational findings
      // add nothing.
      r.score = r.severity_critical * 40 + r.severity_high * 10 + r.severity_medium * 3 + r.severity_low;
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

long peak_rss_kb() {
  // ru_maxrss is a high-water mark that never falls, so readings mean something only in the order
  // they are taken.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;  // kilobytes on Linux
}

double thread_cpu_ms() {
  timespec ts{};
  // This clock covers the calling thread alone; work handed to other threads would show in wall
  // time but not here.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timing {
  std::string name;
  double median_ms = 0;
  double median_cpu_ms = 0;
  double min_ms = 0;
  double max_ms = 0;
  std::size_t results = 0;
};

// Runs `fn` `runs` times; fn returns the number of records produced.
Timing measure(const std::string& name, int runs, const std::function<std::size_t()>& fn) {
  std::vector<double> ms;
  std::vector<double> cpu;
  std::size_t results = 0;
  for (int i = 0; i < runs; ++i) {
    const double c0 = thread_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    // The count is overwritten on each pass, so the last run's value is reported. Memory that fn
    // frees before it returns is part of the timed span.
    results = fn();
    const auto t1 = std::chrono::steady_clock::now();
    cpu.push_back(thread_cpu_ms() - c0);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  // Needs at least one run, or the indexing fails. Nine runs take index 4, the true middle; four
  // runs take index 2, the upper of the two middle values. Wall and CPU times were sorted
  // separately, so their medians may come from different runs.
  return Timing{name, ms[ms.size() / 2], cpu[cpu.size() / 2], ms.front(), ms.back(), results};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t row_count = 200'000;
  int runs = 9;
  std::filesystem::path out = std::filesystem::path(TW_BENCH_RESULTS_DIR) / "analysis.json";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rows") {
      row_count = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (flag == "--runs") {
      // atoi gives 0 for text that is not a number; the floor of 1 keeps measure() from indexing
      // empty vectors.
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--out") {
      out = argv[i + 1];
    } else {
      std::cerr << "usage: bench_analysis [--rows N] [--runs N] [--out FILE]\n";
      return 2;
    }
  }

  const long rss_start = peak_rss_kb();
  const std::vector<IpRow> rows = generate(row_count);
  const long rss_rows = peak_rss_kb();
  const double now = static_cast<double>(kNow);

  std::vector<Timing> timings;
  timings.push_back(measure("stale (stale_ips + no_timestamp_ips)", runs, [&] {
    return an::stale_ips(rows, 60, now).size() + an::no_timestamp_ips(rows).size();
  }));
  timings.push_back(measure("churn (churn_groups)", runs, [&] { return an::churn_groups(rows).size(); }));
  timings.push_back(measure("cidr (cidr_breakdown /24)", runs, [&] { return an::cidr_breakdown(rows, 24).size(); }));
  // Read before the two reference runs below, so that their memory is not charged to the three
  // analyses.
  const long rss_end = peak_rss_kb();
  // Not part of the goal, for reference: the drill-down form, and the stale
  // list at cutoff 0, where every timestamped row is returned.
  const Timing within = measure("cidr within 10.5.0.0/16", runs, [&] {
    // Repository 5 puts its dense client subnets in 10.5.0 to 10.5.15, so this range holds at most
    // sixteen /24s.
    return an::cidr_breakdown(rows, 24, 50, std::string("10.5.0.0/16")).size();
  });
  const Timing stale_all = measure("stale at min_days 0 (all rows)", runs, [&] {
    return an::stale_ips(rows, 0, now).size() + an::no_timestamp_ips(rows).size();
  });

  // These pointers reach into timings, so nothing may be added to that vector from here on: a
  // reallocation would leave them dangling.
  const std::vector<const Timing*> all = {&timings[0], &timings[1], &timings[2], &within, &stale_all};
  double total = 0;
  double total_cpu = 0;
  // Summing over timings rather than all keeps the two reference runs out of the goal.
  for (const auto& t : timings) {
    total += t.median_ms;
    total_cpu += t.median_cpu_ms;
  }
  const double goal_ms = 50.0;

  std::printf("bench_analysis: %zu rows, median of %d runs, build %s\n\n", rows.size(), runs, TW_BUILD_TYPE);
  std::printf("%-40s %10s %10s %10s %10s %9s\n", "analysis", "median ms", "cpu ms", "min ms", "max ms",
              "records");
  for (const Timing* t : all) {
    std::printf("%-40s %10.2f %10.2f %10.2f %10.2f %9zu\n", t->name.c_str(), t->median_ms, t->median_cpu_ms,
                t->min_ms, t->max_ms, t->results);
  }
  std::printf("%-40s %10.2f %10.2f   (goal < %.0f ms: %s)\n", "three analyses together", total, total_cpu, goal_ms,
              total < goal_ms ? "met" : "missed");
  // If the load cannot be read, the zeros remain and the JSON records 0.
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average %.2f (wall times suffer when it exceeds the cores)\n", load[0]);
  std::printf("\n");
  std::printf("peak RSS: %ld KiB at start, %ld KiB with the rows, %ld KiB after the analyses (+%ld KiB)\n",
              rss_start, rss_rows, rss_end, rss_end - rss_rows);

  nlohmann::ordered_json j;
  j["benchmark"] = "analysis";
  j["build_type"] = TW_BUILD_TYPE;
  j["rows"] = rows.size();
  j["runs"] = runs;
  j["goal_total_ms"] = goal_ms;
  j["total_median_ms"] = total;
  j["total_median_cpu_ms"] = total_cpu;
  j["goal_met"] = total < goal_ms;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Timing* t : all) {
    // The last key is decided by comparing addresses, so it relies on all holding pointers to
    // these very objects, not to copies.
    list.push_back(nlohmann::ordered_json{{"name", t->name},
                    {"median_ms", t->median_ms},
                    {"median_cpu_ms", t->median_cpu_ms},
                    {"min_ms", t->min_ms},
                    {"max_ms", t->max_ms},
                    {"records", t->results},
                    {"counts_toward_goal", t != &within && t != &stale_all}});
  }
  j["analyses"] = list;
  j["load_average"] = load[0];
  j["peak_rss_kb"] = {{"start", rss_start}, {"after_rows", rss_rows}, {"after_analyses", rss_end},
                      {"analyses_increase", rss_end - rss_rows}};

  std::error_code ec;
  // A bare file name has no parent to create. Errors go into ec instead of being thrown, and a
  // missing directory then shows up as the failed open below.
  if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
  std::ofstream f(out);
  if (!f) {
    std::cerr << "bench_analysis: cannot write " << out << "\n";
    return 1;
  }
  f << j.dump(2) << "\n";
  std::printf("wrote %s\n", out.c_str());
  return 0;
}
