// Times the client's reading of one 1 000-row sumip page: the reply text is
// built once, shaped like a Tenable.sc reply, then read into IpRow records by
// the client's own page reader, and for comparison through a full JSON tree.
// Usage: bench_parse [--runs N] [--out FILE]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "bench_util.h"
#include "tallywick/sc/sumip_page.h"

namespace {

using ojson = nlohmann::ordered_json;

// A small xorshift generator with a multiplication at the end. The state must not start at 0, as
// the shifts would keep it there and every draw would be 0. below(n) gives 0 to n - 1, and n must
// not be 0. Each draw moves the state, so an added or removed call changes every value after it.
struct Rng {
  std::uint64_t s;
  std::uint64_t below(std::uint64_t n) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return (s * 0x2545F4914F6CDD1DULL) % n;
  }
};

// The members and order of a Tenable.sc sumip row, every value a text as the
// server sends them; names, systems and times varied like a real estate.
std::string build_page(int rows) {
  static const char* const kOsCpe[] = {"cpe:/o:microsoft:windows_10", "cpe:/o:canonical:ubuntu_linux:22.04",
                                       "cpe:/o:microsoft:windows_server_2019", "", "cpe:/o:redhat:enterprise_linux:8"};
  static const char* const kOs[] = {"Microsoft Windows 10 Enterprise", "Linux Kernel 5.15 on Ubuntu 22.04",
                                    "Microsoft Windows Server 2019 Standard", "Cisco IOS 15.2",
                                    "Linux Kernel 4.18 on Red Hat Enterprise Linux 8"};
  // The fixed seed makes each run draw the same sequence, so times from different runs refer to
  // comparable text.
  Rng rng{0x9E3779B97F4A7C15ULL};
  ojson results = ojson::array();
  const long long now = 1'797'300'000;
  for (int i = 0; i < rows; ++i) {
    ojson r;
    // Indexed from info (0) to critical (4). With 12, 5, 2, 1, 1 the score below is 1 x 40 + 1 x
    // 10 + 2 x 3 + 5 = 61, info adding nothing, and severityAll lists them the other way round as
    // 1,1,2,5,12.
    long long sev[5] = {static_cast<long long>(rng.below(40)), static_cast<long long>(rng.below(8)),
                        static_cast<long long>(rng.below(6)), static_cast<long long>(rng.below(3)),
                        static_cast<long long>(rng.below(2))};
    // True for 92 of 100 draws; the other rows have no scan times at all.
    const bool timed = rng.below(100) >= 8;
    const long long unauth = timed ? now - static_cast<long long>(rng.below(400 * 86400)) : 0;
    // About half of the timed rows get an authenticated run, up to nine days before the
    // unauthenticated one and never after it. Rows without times stay at 0.
    const long long auth = timed && rng.below(2) ? unauth - static_cast<long long>(rng.below(86400 * 9)) : 0;
    const auto host = rng.below(3000);
    // Turns 0 into an empty text, so a scan that never ran appears as "" and not as the time 0.
    auto t = [](long long v) { return v ? std::to_string(v) : std::string(); };
    r["uuid"] = "";
    r["score"] = std::to_string(sev[4] * 40 + sev[3] * 10 + sev[2] * 3 + sev[1]);
    r["repository"] = {{"id", "7"}, {"name", "Branch offices"}, {"description", "Sites outside head office"},
                       {"dataFormat", "IPv4"}};
    r["severityInfo"] = std::to_string(sev[0]);
    r["severityLow"] = std::to_string(sev[1]);
    r["severityMedium"] = std::to_string(sev[2]);
    r["severityHigh"] = std::to_string(sev[3]);
    r["severityCritical"] = std::to_string(sev[4]);
    char mac[32];
    std::snprintf(mac, sizeof mac, "00:50:56:%02x:%02x:%02x", static_cast<unsigned>(rng.below(256)),
                  static_cast<unsigned>(rng.below(256)), static_cast<unsigned>(rng.below(256)));
    r["macAddress"] = rng.below(100) < 70 ? std::string(mac) : std::string();
    r["policyName"] = "";
    r["pluginSet"] = "";
    // One draw decides both names, so that their overlap is controlled: 0 to 29 gives only a
    // NetBIOS name, 30 to 49 both, 50 to 89 only a DNS name, 90 and up neither. Draws 30 to 32
    // also put a non-ASCII letter into the DNS name, so the readers meet multi-byte text.
    const auto naming = rng.below(100);
    r["netbiosName"] = naming < 50 ? "WS-" + std::to_string(host) : std::string();
    r["dnsName"] = naming >= 30 && naming < 90 ? (naming < 33 ? "k\u00fcche-" : "ws-") + std::to_string(host) +
                                                   ".corp.example.test"
                                             : std::string();
    r["ip"] = "10.7." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    r["osCPE"] = kOsCpe[rng.below(std::size(kOsCpe))];
    r["biosGUID"] = "";
    r["tenableUUID"] = "";
    r["lastAuthRun"] = t(auth);
    r["lastUnauthRun"] = t(unauth);
    r["severityAll"] = std::to_string(sev[4]) + "," + std::to_string(sev[3]) + "," + std::to_string(sev[2]) + "," +
                       std::to_string(sev[1]) + "," + std::to_string(sev[0]);
    r["os"] = kOs[rng.below(std::size(kOs))];
    r["hasPassive"] = "No";
    r["hasCompliance"] = "No";
    r["lastScan"] = t(std::max(auth, unauth));
    results.push_back(std::move(r));
  }
  ojson response;
  response["totalRecords"] = "25000";
  response["returnedRecords"] = rows;
  response["startOffset"] = "0";
  response["endOffset"] = std::to_string(rows);
  response["matchingDataElementCount"] = "25000";
  response["results"] = std::move(results);
  ojson reply;
  reply["type"] = "regular";
  reply["response"] = std::move(response);
  reply["error_code"] = 0;
  reply["error_msg"] = "";
  reply["warnings"] = ojson::array();
  reply["timestamp"] = now;
  // PHP's JSON encoder, which the server uses, escapes slashes.
  std::string text = reply.dump();
  // Done on the finished text because dump() leaves slashes as they are. Outside of strings JSON
  // has no slash, so escaping each one keeps the reply valid.
  std::string escaped;
  for (char c : text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The peak of the whole process so far, which Linux reports in KiB. It doesn't fall when memory is
// freed.
long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Times each call on its own and summarises the list, so that one slow run shows in the maximum
// and hardly moves the median.
template <class Fn>
twbench::Stats time_runs(int runs, Fn&& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(twbench::ms_since(t0));
  }
  return twbench::stats_of(ms);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 25;
  int rows = 1000;
  std::filesystem::path out = std::filesystem::path(TW_BENCH_RESULTS_DIR) / "parse.json";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--out") out = argv[i + 1];
    else {
      std::cerr << "usage: bench_parse [--runs N] [--out FILE]\n";
      return 2;
    }
  }

  const std::string plain = build_page(rows);
  std::string unescaped;  // the same page without escaped slashes
  // Drops a backslash only when a slash follows; the slash itself is copied in the next turn, so
  // cpe:\/o:cisco becomes cpe:/o:cisco.
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (plain[i] == '\\' && i + 1 < plain.size() && plain[i + 1] == '/') continue;
    unescaped += plain[i];
  }
  // Read after both texts are built, so building them is already part of this peak. The later
  // figure grows only by what reading needs beyond it.
  const long rss_start = peak_rss_kb();

  // Points to one of the two texts above, which must outlive the list.
  struct Case {
    const char* name;
    const std::string* text;
    bool tree;
  };
  // The first two cases differ only in the text and show what unescaping costs; the first and
  // third read the same text and compare the two readers.
  const Case cases[] = {{"page reader (slashes escaped)", &plain, false},
                        {"page reader (no escapes)", &unescaped, false},
                        {"JSON tree (slashes escaped)", &plain, true}};
  std::printf("bench_parse: one sumip page of %d rows (%zu bytes), median of %d runs, build %s\n\n", rows,
              plain.size(), runs, TW_BUILD_TYPE);
  std::printf("%-32s %10s %10s %10s %10s %8s\n", "reader", "median ms", "min ms", "max ms", "MB/s", "rows");
  ojson list = ojson::array();
  for (const Case& c : cases) {
    std::size_t got = 0;
    // The page is destroyed at the end of each call, so the measured time includes freeing its
    // records. The row count is kept outside and printed, which shows whether all readers found
    // the same number. The 7 matches the repository id that build_page writes.
    auto read = [&] {
      tallywick::sc::SumipPage p = c.tree ? tallywick::sc::read_sumip_page_tree(*c.text, 7, "analysis")
                                      : tallywick::sc::read_sumip_page(*c.text, 7, "analysis");
      got = p.rows.size();
    };
    read();  // warm-up
    twbench::Stats s = time_runs(runs, read);
    // Bytes / 1000 per millisecond equals 10^6 bytes per second: 700,000 bytes in 2 ms are 350
    // MB/s.
    const double mbs = static_cast<double>(c.text->size()) / 1e3 / s.median;
    std::printf("%-32s %10.3f %10.3f %10.3f %10.1f %8zu\n", c.name, s.median, s.min, s.max, mbs, got);
    ojson j;
    j["reader"] = c.name;
    j["bytes"] = c.text->size();
    j["rows"] = got;
    j["ms"] = twbench::to_json(s);
    j["mb_per_s"] = mbs;
    list.push_back(j);
  }
  // Taken after all cases, so it is the highest peak among them and can't be assigned to one
  // reader.
  const long rss_end = peak_rss_kb();
  const double load = twbench::load_average();
  std::printf("\npeak RSS %ld KiB (%ld KiB before reading); load average %.2f\n", rss_end, rss_start, load);

  ojson j;
  j["benchmark"] = "parse";
  j["build_type"] = TW_BUILD_TYPE;
  j["rows"] = rows;
  j["runs"] = runs;
  j["readers"] = list;
  j["peak_rss_kb"] = {{"before_reading", rss_start}, {"after", rss_end}};
  j["load_average"] = load;
  if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path());
  twbench::write_text(out, j.dump(2) + "\n");
  std::printf("wrote %s\n", out.c_str());
  return 0;
}
