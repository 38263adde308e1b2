/*
 * Turns the command line into one Options value and holds the help text. parse_options walks the
 * arguments once from left to right and takes a value either inline after '=' or from the next
 * argument; numbers and paths go through checkers that throw std::invalid_argument with a one-line
 * reason. Rules that join several options are tested after the loop, so the options may come in
 * any order. A repeated plain option replaces its earlier value, while the repeatable fault
 * options add up.
 */
#include "options.h"

#include <cctype>
#include <ctime>
#include <stdexcept>

namespace sim {
namespace {

// Accepts plain decimal digits only, so a sign, a space, a hex prefix or an empty text is refused
// before the range is looked at. Both bounds belong to the range: "65535" passes for 0..65535,
// while "65536" has valid digits and fails the second test.
int64_t parse_number(const std::string& opt, const std::string& v, int64_t lo, int64_t hi) {
  // Eighteen digits at most keep the value below 10^18, which int64_t holds, so std::stoll further
  // down cannot overflow. Leading zeros count towards the eighteen.
  bool ok = !v.empty() && v.size() <= 18;
  // The cast matters because std::isdigit is undefined for a negative char, which a non-ASCII byte
  // in the argument can be.
  for (char c : v) ok = ok && std::isdigit(static_cast<unsigned char>(c));
  if (!ok) throw std::invalid_argument(opt + ": expected a decimal number, got '" + v + "'");
  const int64_t n = std::stoll(v);
  // Callers that cast the result to int rely on this test: the bounds they pass all fit in an int.
  if (n < lo || n > hi)
    throw std::invalid_argument(opt + ": " + v + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
  return n;
}

// Returns the text as typed, so that the check can stand inside the assignment and a closing '*'
// is kept. Only the first character is examined.
std::string need_path(const std::string& opt, const std::string& v) {
  if (v.empty() || v[0] != '/') throw std::invalid_argument(opt + ": expected a path starting with '/', got '" + v + "'");
  return v;
}

}  // namespace

// The raw string ends at the first closing parenthesis that is directly followed by a double
// quote, so the text must not contain that pair. Defaults and ranges are typed here by hand and
// have to follow the initialisers in Options and the bounds in parse_options.
std::string usage_text() {
  return R"(Usage: tallywick-sim [OPTIONS]

A simulated Tenable.sc server for trying out and testing Tallywick. It listens
on 127.0.0.1 only and prints one line "tallywick-sim listening on
http(s)://127.0.0.1:PORT" on standard output once it accepts connections.

Served endpoints (header X-ApiKey: "accesskey=K; secretkey=S"):
  GET /rest/system, GET /rest/status, GET /rest/currentUser, GET /rest/repository?fields=...,
  POST /rest/analysis (tools sumip, vulndetails), GET /rest/ipInfo?ip=..&repositoryIDs=..,
  GET /rest/zone?fields=..., GET /rest/scanResult?fields=..., DELETE /rest/scanResult/{id}

  POST /rest/analysis with sourceType "individual", scanID "N" (text or number)
  and view "all" answers the sumip tool over the addresses stored result N
  holds (every address its run saw, whatever other results hold of it), in
  address order unless sortField asks otherwise. A scan result id that was
  never handed out or has been deleted answers 404 with the error envelope
  (error_code 147, error_msg "Scan Result #N not found"), the same answer as
  deleting it; a scanID that is no whole number answers 400.
Test helpers (no key needed):
  GET /_sim/requests     every request received so far (method, target, body, ...;
                         never the key itself), oldest first
  DELETE /_sim/requests  clear that log
  GET /_sim/state        true counts per repository, stored scan result ids,
                         duplicated scans and what their older runs alone hold
  GET /_sim/freed?ids=a,b  how many counted addresses deleting exactly those
                         stored results would remove
  POST /_sim/reset       regenerate the estate (undoes deletions)

Server:
  --port N                 port on 127.0.0.1; 0 lets the system choose (default 0)
  --tls                    serve HTTPS with a self-signed certificate made at start
                           (CN 127.0.0.1, SAN IP:127.0.0.1 and DNS:localhost)
  --cert-out FILE          with --tls: write that certificate (PEM) to FILE
  --access-key K           access key of the full-rights user (default demo-access)
  --secret-key S           its secret key (default demo-secret)
  --limited-access-key K   access key of a user without repository rights: it gets
  --limited-secret-key S   403 on repository listing, analysis, ipInfo and deletion
  --bandwidth-mbit N       hold the /rest/ replies to N Mbit/s in all, as one link to
                           a remote server: replies wait their turn on it, whatever
                           the connection (default: no limit)
  --no-gzip                send every reply whole, as a server that ignores
                           Accept-Encoding does
  --cache-replies MB       keep up to MB megabytes of analysis replies as sent and
                           answer a repeated query from them until the estate
                           changes: the simulator's own work then costs nothing,
                           as a server's on machines of its own, so that a
                           benchmark sharing one machine measures the client

  JSON replies are compressed with gzip when the request's Accept-Encoding names
  gzip (and not with q=0), unless --no-gzip is given, and sent whole otherwise;
  their Content-Type is "application/json;charset=UTF-8" either way. GET /_sim/requests gives each
  request's Accept-Encoding and the reply's bytes as sent (reply_bytes, gzip).

Estate (deterministic for equal options):
  --seed N                 generator seed (default 1)
  --repos N                number of repositories, 1..250 (default 5)
  --hosts N                addresses per repository at start, 1..65000 (default 1200);
                           40 repositories x 5000 hosts give 200000 sumip rows
  --vary-sizes             give the repositories different sizes instead (seeded):
                           repository 1 the largest at 180% of --hosts, the others
                           between about 15% and 160%, none under 300 addresses
                           (or --hosts when that is smaller)
  --recent-imports         add two recent results to repository 1 that bring new
                           addresses: a CMDB import 4 days ago and an accidental
                           sweep of a whole /16 2 days ago (the most by far);
                           /_sim/arrivals gives each result's new addresses
  --now EPOCH              time anchor in Unix seconds for every generated time
                           (default: today 00:00 UTC)
  --licensed-ips N         licensed IPs reported by /rest/system and /rest/status
                           (default: 85% of the counted IPs at start, rounded down to
                           hundreds, at least 100)
  --shape VERSION          reply shapes: "current" (default), "5.8" or "6". The estate
                           is the same in each.
                           "5.8", as a Tenable.sc 5.8 server answers: /rest/system
                           without licensedIPs (the licensed IPs only in
                           /rest/status), repository ipCount nested under
                           typeFields, ipInfo with lastScan, lastAuthRun and
                           lastUnauthRun but no lastSeen/firstSeen, vulndetails
                           findings without scanID.
                           "6", as a Tenable.sc 6.x server answers: an individual
                           query reads scanID and view inside "query"; one whose
                           query lacks scanID answers with the cumulative rows (no
                           error), one without any view answers 403 error_code 142
                           "Please specify a view for the individual data source.";
                           the limited user's individual queries answer 403
                           error_code 146 "Group #15 does not have access to the
                           Repository that contains the scan result."; a missing
                           or wrong key answers 403 with error_code 0, an empty
                           error_msg and Content-Type text/html; /rest/status has
                           activeIPs as a JSON number; the failed run is listed
                           with progress [], scan id -1 (a number) and times "-1".

  What every estate holds (with --hosts 30 or more):
  - repositories "Corporate LAN" (1, Local), "DMZ" (2, Local), "Branch Offices"
    (3, Remote), "Datacenter" (4, Local), "Legacy Import" (5, Offline), then
    "Site NN"; repository 2 reports ipCount "0" whatever it holds
  - per repository a scan "Nightly <name>" with 4 to 8 runs over up to 5 weeks
    ("Nightly DMZ": 7), whose older runs alone hold some addresses (retired
    hosts, old DHCP leases); "Credentialed Audit - <name>" with 2 runs; one
    "Discovery Sweep" 120 to 300 days old (the only source of stale hosts); one
    "Passive Asset Import - <name>" whose hosts have no scan time at all;
    repository 1 also has "Quarterly PCI Scan" and a failed "Ad-hoc Web App Scan"
  - laptops on 2 to 4 addresses each (same name and MAC), hosts with only a
    NetBIOS name or none, /24 subnets of very uneven fill (at the default size
    each repository has one under 5 hosts and one over 200)
  Scan result ids follow start times across the server; /_sim/state lists them.

Fault injection (PATH is a request path such as /rest/system; a PATH ending in
'*' matches every path starting with the text before it):
  --latency-ms N           wait N ms before answering each request outside /_sim/
  --fail-path PATH=STATUS  answer STATUS with a long plain-text body (repeatable)
  --non-json-path PATH     answer 200 with an HTML page (repeatable)
  --empty-body-path PATH   answer 200 with an empty body (repeatable)
  --fail-page REPO_ID:N    the Nth page (1-based, counted from the window that the
                           request asks for) of that repository's sumip enumeration
                           answers 500; the one-row counting window never fails
                           (repeatable)
  --fail-count REPO_ID     that repository's one-row counting window answers 500
                           (repeatable)
  --fail-result ID         every page of the individual (sumip) query of that scan
                           result answers 500 (repeatable)
  --trickle PATH           send the normal answer's headers and first 8 bytes, then
                           one byte per interval (repeatable)
  --trickle-interval-ms N  interval for --trickle (default 1000)
  --exit-after-deletes N   once N scan result deletions were answered (200), the
                           simulator exits, as a server that went down: every later
                           connection is refused

  -h, --help               show this text and exit
)";
}

// Asking for help does not end the walk: the flag is set and the remaining arguments are still
// checked, so a malformed option next to --help throws all the same.
Options parse_options(int argc, char** argv, bool& help) {
  Options o;
  // Cleared first, so the result does not depend on what the caller had in the variable.
  help = false;
  // Remembers whether --now was given, so the default is worked out after the loop only when it is
  // needed.
  bool now_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    bool has_inline = false;
    // Splits at the first '=' and only for arguments with two dashes.
    // "--fail-path=/rest/system=503" becomes the option "--fail-path" with the value
    // "/rest/system=503", whose own '=' is left for that option to split.
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        // The value has to be copied before the next line shortens arg and drops it.
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        has_inline = true;
      }
    }
    if (arg == "-h" || arg == "--help") {
      help = true;
      continue;
    }
    if (arg == "--tls") {
      // Without this test "--tls=no" would switch TLS on, since the value would go unread.
      if (has_inline) throw std::invalid_argument("--tls takes no value");
      o.tls = true;
      continue;
    }
    if (arg == "--recent-imports") {
      if (has_inline) throw std::invalid_argument("--recent-imports takes no value");
      o.estate.recent_imports = true;
      continue;
    }
    if (arg == "--vary-sizes") {
      if (has_inline) throw std::invalid_argument("--vary-sizes takes no value");
      o.estate.vary_sizes = true;
      continue;
    }
    // Fetches the current option's value. The form without '=' moves i forward so that the loop
    // does not read the value as an option, which means a branch may call this only once. The next
    // argument is taken whatever it looks like: "--port --tls" hands "--tls" to parse_number,
    // which refuses it.
    auto next = [&]() -> std::string {
      if (has_inline) return value;
      // argv[argc] is a null pointer, from which no std::string may be made, so an option at the
      // very end has to stop here.
      if (i + 1 >= argc) throw std::invalid_argument(arg + ": missing value");
      return argv[++i];
    };
    if (arg == "--port") o.port = static_cast<int>(parse_number(arg, next(), 0, 65535));
    else if (arg == "--cert-out") o.cert_out = next();
    else if (arg == "--access-key") o.access_key = next();
    else if (arg == "--secret-key") o.secret_key = next();
    else if (arg == "--limited-access-key") o.limited_access_key = next();
    else if (arg == "--limited-secret-key") o.limited_secret_key = next();
    else if (arg == "--seed") o.estate.seed = static_cast<uint64_t>(parse_number(arg, next(), 0, INT64_MAX));
    else if (arg == "--repos") o.estate.repos = static_cast<int>(parse_number(arg, next(), 1, kMaxRepos));
    else if (arg == "--hosts") o.estate.hosts_per_repo = static_cast<int>(parse_number(arg, next(), 1, kMaxHostsPerRepo));
    else if (arg == "--now") {
      // The lower bound is 400 days after the epoch, 34560000 seconds. The help text puts the
      // oldest scans up to 300 days before the anchor, so their times remain positive, and zero
      // stays free to mean "no time".
      o.estate.now = parse_number(arg, next(), 86400 * 400LL, 4102444800LL);
      now_given = true;
    } else if (arg == "--licensed-ips") o.licensed_ips = parse_number(arg, next(), 0, INT64_MAX);
    else if (arg == "--shape") {
      const std::string v = next();
      if (v != "5.8" && v != "6" && v != "current")
        throw std::invalid_argument("--shape: expected 5.8, 6 or current, got '" + v + "'");
      // Both flags are written each time, so the last --shape wins, "current" clears the two, and
      // they are never true together.
      o.estate.shape_58 = v == "5.8";
      o.estate.shape_6 = v == "6";
    }
    else if (arg == "--bandwidth-mbit") o.bandwidth_mbit = static_cast<int>(parse_number(arg, next(), 1, 100000));
    else if (arg == "--no-gzip") o.no_gzip = true;
    else if (arg == "--cache-replies") o.cache_replies_mb = static_cast<int>(parse_number(arg, next(), 1, 65536));
    else if (arg == "--latency-ms") o.faults.latency_ms = static_cast<int>(parse_number(arg, next(), 0, 600000));
    else if (arg == "--fail-path") {
      const std::string v = next();
      // The last '=' separates the status, so the path may contain others:
      // "/rest/zone?fields=id=500" gives the path "/rest/zone?fields=id" and the status 500.
      const auto eq = v.rfind('=');
      if (eq == std::string::npos) throw std::invalid_argument("--fail-path: expected PATH=STATUS, got '" + v + "'");
      o.faults.fail_paths.emplace_back(need_path(arg, v.substr(0, eq)),
                                       static_cast<int>(parse_number(arg, v.substr(eq + 1), 100, 599)));
    } else if (arg == "--non-json-path") o.faults.non_json_paths.push_back(need_path(arg, next()));
    else if (arg == "--empty-body-path") o.faults.empty_body_paths.push_back(need_path(arg, next()));
    else if (arg == "--fail-page") {
      const std::string v = next();
      // The first colon splits the value. A second one ends up in the page part and fails the
      // digit check there, as in "2:3:4", where "3:4" is refused.
      const auto colon = v.find(':');
      if (colon == std::string::npos) throw std::invalid_argument("--fail-page: expected REPO_ID:N, got '" + v + "'");
      const int64_t repo = parse_number(arg, v.substr(0, colon), 0, INT64_MAX);
      // The index operator creates the repository's entry on first mention, so "--fail-page 2:1
      // --fail-page 2:3" collects pages 1 and 3 under repository 2. Pages count from 1, hence the
      // lower bound.
      o.faults.fail_pages[repo].insert(parse_number(arg, v.substr(colon + 1), 1, INT64_MAX));
    } else if (arg == "--fail-count") {
      o.faults.fail_counts.insert(parse_number(arg, next(), 0, INT64_MAX));
    } else if (arg == "--fail-result") o.faults.fail_results.insert(parse_number(arg, next(), 1, INT64_MAX));
    else if (arg == "--trickle") o.faults.trickle_paths.push_back(need_path(arg, next()));
    else if (arg == "--exit-after-deletes")
      o.faults.exit_after_deletes = static_cast<int>(parse_number(arg, next(), 1, 1000000));
    else if (arg == "--trickle-interval-ms")
      o.faults.trickle_interval_ms = static_cast<int>(parse_number(arg, next(), 1, 600000));
    else
      throw std::invalid_argument("unknown option '" + arg + "'");
  }
  // An inline empty value such as "--access-key=" passes through the loop and is stopped here.
  if (o.access_key.empty() || o.secret_key.empty()) throw std::invalid_argument("keys must not be empty");
  // Comparing the two emptiness tests is an exclusive or: it is true when just one half of the
  // pair was given. Both empty is the normal case of no limited user.
  if (o.limited_access_key.empty() != o.limited_secret_key.empty())
    throw std::invalid_argument("--limited-access-key and --limited-secret-key go together");
  // Tested after the loop so that --cert-out may stand before --tls.
  if (!o.cert_out.empty() && !o.tls) throw std::invalid_argument("--cert-out needs --tls");
  // Integer division drops the seconds since midnight UTC: 1700000000 / 86400 is 19675, and 19675
  // * 86400 is 1699920000. Starts on the same UTC day thus share one anchor, and with equal
  // options the same generated times.
  if (!now_given) o.estate.now = static_cast<int64_t>(std::time(nullptr)) / 86400 * 86400;
  return o;
}

}  // namespace sim
