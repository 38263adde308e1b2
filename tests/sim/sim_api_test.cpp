// The simulator's REST face: keys, envelope, listings, the analysis tools and
// deletion, all through real HTTP against the started executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "sim_helpers.h"
#include "support/sim_client.h"

using namespace simtest;

namespace {

// Two layers can be empty: the optional when the method is not one of the three handled here, and
// the Result inside it when no HTTP reply arrived. Callers have to check both before reading a
// status. The body is used for POST only.
std::optional<httplib::Result> send(httplib::Client& c, const std::string& method, const std::string& path,
                                    const httplib::Headers& h, const std::string& body = "") {
  if (method == "GET") return c.Get(path, h);
  if (method == "POST") return c.Post(path, h, body, "application/json");
  if (method == "DELETE") return c.Delete(path, h);
  return std::nullopt;
}

// A set makes the comparison independent of member order and lets a test demand exactly the
// members it names, with none extra.
std::set<std::string> keys_of(const json& o) {
  std::set<std::string> k;
  for (const auto& [name, v] : o.items()) k.insert(name);
  return k;
}

// Every row of a repository, through one big window.
json all_rows(httplib::Client& c, const std::string& repo) {
  // The window end has to lie above the repository's row count; otherwise the tail is cut off and
  // counts made from these rows come out too small.
  return analysis(c, sumip_body(repo, 0, 100000))["response"]["results"];
}

}  // namespace

// Runs one simulator with two key pairs and sends each case through the same checks, so the
// status, the error code and the envelope are tested together for accepted and refused requests
// alike.
TEST(SimApi, KeysDecideBetween401And403AndEveryReplyIsAnEnvelope) {
  twtest::SimServer sim({"--limited-access-key", "lim-access", "--limited-secret-key", "lim-secret"});
  auto c = client(sim);
  const std::string full = key_header(), limited = key_header("lim-access", "lim-secret");
  // A valid analysis body goes along with every case, so a refused POST is refused for its key and
  // not for its content.
  const std::string count = sumip_body("1", 0, 1, false).dump();
  struct Case {
    const char* what;
    std::optional<std::string> key;
    std::string method, path;
    int status;
  };
  // The table fixes an order of decisions. An unknown path gives 404 even without a key, so the
  // path is looked at before the key. On a known path a missing or wrong key gives 401, and a
  // valid key without the right gives 403. The mixed pair joins an access key and a secret that
  // each exist, but belong to different users, and must fail as a wrong key does.
  const Case cases[] = {
      {"no key", std::nullopt, "GET", "/rest/system", 401},
      {"wrong secret", key_header(twtest::kSimAccessKey, "nope"), "GET", "/rest/system", 401},
      {"keys of two users mixed", key_header("lim-access", twtest::kSimSecretKey), "GET", "/rest/currentUser", 401},
      {"secret part missing", std::string("accesskey=") + twtest::kSimAccessKey, "GET", "/rest/system", 401},
      {"no key, deletion", std::nullopt, "DELETE", "/rest/scanResult/1", 401},
      {"no key, analysis", std::nullopt, "POST", "/rest/analysis", 401},
      {"full, system", full, "GET", "/rest/system", 200},
      {"full, repositories", full, "GET", "/rest/repository?fields=id,name", 200},
      {"full, analysis", full, "POST", "/rest/analysis", 200},
      {"limited, system", limited, "GET", "/rest/system", 200},
      {"limited, current user", limited, "GET", "/rest/currentUser", 200},
      {"limited, scan results", limited, "GET", "/rest/scanResult?fields=id,name", 200},
      {"limited, repositories", limited, "GET", "/rest/repository?fields=id,name", 403},
      {"limited, analysis", limited, "POST", "/rest/analysis", 403},
      {"limited, ip summary", limited, "GET", "/rest/ipInfo?ip=10.1.0.1&repositoryIDs=1", 403},
      {"limited, deletion", limited, "DELETE", "/rest/scanResult/1", 403},
      {"unknown path", full, "GET", "/rest/nothing", 404},
      {"unknown path without key", std::nullopt, "GET", "/rest/nothing", 404},
      {"known path, other method", full, "DELETE", "/rest/system", 405},
      {"unknown scan result", full, "DELETE", "/rest/scanResult/999999", 404},
      {"scan result id not a number", full, "DELETE", "/rest/scanResult/abc", 404},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    httplib::Headers h{{"Accept", "application/json"}};
    // With nullopt the header is left out altogether, which is a different request from one with
    // an empty key.
    if (k.key) h.emplace("X-ApiKey", *k.key);
    auto res = send(c, k.method, k.path, h, count);
    // The first test covers a method that send does not handle, the second a failed connection.
    ASSERT_TRUE(res && *res);
    EXPECT_EQ((*res)->status, k.status);
    // With exceptions turned off, a body that is not JSON parses to a discarded value. The next
    // check then fails and prints the raw body, where a throw would end the test without showing
    // it.
    const json body = json::parse((*res)->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << (*res)->body;
    EXPECT_EQ(body.value("type", ""), "regular");
    EXPECT_TRUE(body.contains("response"));
    ASSERT_TRUE(body["error_code"].is_number_integer());
    // Compares two truth values: the code is 0 for status 200 and non-zero for each refusal. The
    // message follows the same rule, empty on success and filled otherwise.
    EXPECT_EQ(body["error_code"] == 0, k.status == 200);
    EXPECT_EQ(body["error_msg"].get<std::string>().empty(), k.status == 200);
    EXPECT_TRUE(body["warnings"].is_array());
    EXPECT_TRUE(body["timestamp"].is_number_integer());
  }
  // None of the refused deletions took effect.
  const json usable = get_json(c, "/rest/scanResult?fields=id")["response"]["usable"];
  // Result 1 was the target of the deletion without a key and of the one with the limited key.
  // That it is still listed shows that both were stopped before they changed the estate, not
  // merely answered with an error.
  EXPECT_TRUE(std::any_of(usable.begin(), usable.end(), [](const json& r) { return r["id"] == "1"; }));
  // Each key pair is its own user.
  auto lim = c.Get("/rest/currentUser", {{"X-ApiKey", limited}});
  ASSERT_TRUE(lim);
  // Different user names show that the limited pair is a user of its own and not the full user
  // with fewer rights.
  EXPECT_NE(json::parse(lim->body)["response"]["username"], get_json(c, "/rest/currentUser")["response"]["username"]);
}

TEST(SimApi, ListingsCarryTheMembersTheClientReads) {
  twtest::SimServer sim;
  auto c = client(sim);

  const json repos = get_json(c, "/rest/repository?fields=id,name,description,type,ipCount,lastSyncTime")["response"];
  ASSERT_EQ(repos.size(), 5u);
  std::set<std::string> types;
  for (const auto& r : repos) {
    SCOPED_TRACE(r.dump());
    // Equality with the requested fields checks both directions: nothing asked for is absent, and
    // nothing unasked is sent.
    EXPECT_EQ(keys_of(r), (std::set<std::string>{"id", "name", "description", "type", "ipCount", "lastSyncTime"}));
    ASSERT_TRUE(r["id"].is_string());
    // Ids and counts travel as JSON strings, so the figures below go through as_long before they
    // are compared.
    ASSERT_TRUE(r["ipCount"].is_string());
    types.insert(r["type"].get<std::string>());
    // Counted through the analysis endpoint, which gives a figure independent of the ipCount that
    // the listing reports.
    const long counted = count_ips(c, r["id"]);
    EXPECT_GT(counted, 0);
    // Repository 2 reports 0 while holding addresses; the others report their count.
    EXPECT_EQ(as_long(r["ipCount"]), r["id"] == "2" ? 0 : counted);
  }
  EXPECT_TRUE(types.count("Local"));
  EXPECT_GE(types.size(), 2u);

  const json sys = get_json(c, "/rest/system")["response"];
  EXPECT_FALSE(sys.value("version", "").empty());
  EXPECT_GT(as_long(sys["licensedIPs"]), 0);
  EXPECT_TRUE(sys["license"].is_object());

  const json user = get_json(c, "/rest/currentUser")["response"];
  for (const char* m : {"username", "firstname", "lastname"}) EXPECT_FALSE(user.value(m, "").empty()) << m;

  const json zones = get_json(c, "/rest/zone?fields=id,name,description,ipList,scanners")["response"];
  // The flags gather the notations seen over all zones and are checked after the loop, since no
  // single zone has to show every form.
  bool comma_line = false, semicolons = false, lines = false, named = false, bare = false, nameless = false;
  for (const auto& z : zones) {
    const std::string ips = z.value("ipList", "");
    // A list with a line break counts as the multi-line form even if it also holds commas. So
    // comma_line is set only by a list that has commas and stands on one line.
    const bool multi_line = ips.find('\n') != std::string::npos;
    comma_line |= !multi_line && ips.find(',') != std::string::npos;
    semicolons |= ips.find(';') != std::string::npos;
    lines |= multi_line;
    // Scanners come in three forms that a client has to cope with: a bare value that is no object,
    // an object with an empty or absent name, and an object with a name.
    for (const auto& s : z["scanners"]) {
      if (!s.is_object()) bare = true;
      else if (s.value("name", "").empty()) nameless = true;
      else named = true;
    }
  }
  EXPECT_TRUE(comma_line && semicolons && lines) << zones.dump();
  EXPECT_TRUE(named && bare && nameless) << zones.dump();

  const json usable = get_json(c,
                               "/rest/scanResult?fields=id,name,description,status,startTime,finishTime,scannedIPs,"
                               "importStart,importFinish,repository,owner,scan")["response"]["usable"];
  ASSERT_FALSE(usable.empty());
  std::map<std::string, int> runs;
  for (const auto& r : usable) {
    SCOPED_TRACE(r.dump());
    // Twelve is the number of fields in the request above; a field added there has to be counted
    // here too.
    EXPECT_EQ(keys_of(r).size(), 12u);
    EXPECT_TRUE(r["id"].is_string() && r["scannedIPs"].is_string() && r["finishTime"].is_string());
    EXPECT_TRUE(r["repository"].is_object() && r["owner"].is_object() && r["scan"].is_object());
    EXPECT_FALSE(r["owner"].value("username", "").empty());
    // A missing key starts at 0, so the map ends up with the number of stored runs per scan name.
    ++runs[r["scan"].value("name", "")];
    if (r["scan"]["name"] == "Nightly DMZ") {
      EXPECT_EQ(r["repository"]["id"], "2");
    }
  }
  // The deletion tests depend on this pile of runs: they delete all but one and measure what
  // disappears.
  EXPECT_GE(runs["Nightly DMZ"], 3);
}

// Reads 2500 addresses in windows of 1000 and joins the pages, so that gaps, repeats and breaks in
// the order between pages become visible. Then it compares the request log with what was sent.
TEST(SimAnalysis, SumipPagesFollowTheWindowAndTheSortAndTheLogShowsEachRequest) {
  twtest::SimServer sim({"--repos", "2", "--hosts", "2500"});
  auto c = client(sim);
  // Empties the log so that entry i lines up with sent[i] further down.
  ASSERT_TRUE(c.Delete("/_sim/requests"));

  std::vector<json> sent;
  std::vector<json> rows;
  const std::pair<long, long> windows[] = {{0, 1000}, {1000, 2000}, {2000, 3000}, {3000, 4000}};
  // A window includes its start and excludes its end. With 2500 rows, 2000 to 3000 yields the last
  // 500, and 3000 to 4000 yields an empty page with status 200, not an error.
  const size_t expect[] = {1000, 1000, 500, 0};
  for (size_t i = 0; i < std::size(windows); ++i) {
    sent.push_back(sumip_body("1", windows[i].first, windows[i].second));
    const json r = analysis(c, sent.back())["response"];
    // The total and the offset are text while returnedRecords is a number, so the expected values
    // differ in type on purpose.
    EXPECT_EQ(r["totalRecords"], "2500");
    EXPECT_EQ(r["returnedRecords"], expect[i]);
    EXPECT_EQ(r["startOffset"], std::to_string(windows[i].first));
    ASSERT_EQ(r["results"].size(), expect[i]);
    for (const auto& row : r["results"]) rows.push_back(row);
  }
  std::set<std::string> ips;
  // Starts at the largest long so that the first row passes whatever its time is.
  long prev = std::numeric_limits<long>::max();
  for (const auto& row : rows) {
    ips.insert(row["ip"].get<std::string>());
    EXPECT_EQ(row["repository"]["id"], "1");
    for (const char* m : {"netbiosName", "dnsName", "macAddress", "osCPE", "os", "lastAuthRun", "lastUnauthRun", "score",
                          "severityCritical", "severityHigh", "severityMedium", "severityLow", "severityInfo"})
      ASSERT_TRUE(row[m].is_string()) << m;
    const long t = as_long(row["lastUnauthRun"]);
    // Equal times are allowed, so this check alone would not notice a row served on two pages. The
    // count of distinct addresses after the loop does.
    EXPECT_LE(t, prev) << "pages must continue one order, latest first";
    prev = t;
  }
  EXPECT_EQ(ips.size(), 2500u);
  // This request is logged as well, after the four windows, and accounts for the + 1 in the size
  // check below.
  EXPECT_EQ(as_long(analysis(c, sumip_body("2", 0, 1, false))["response"]["totalRecords"]), 2500);

  // The log holds exactly what was sent, in order, and never the key.
  auto log = c.Get("/_sim/requests");
  ASSERT_TRUE(log);
  const json entries = json::parse(log->body);
  // Four windows and one count make five entries. The clearing call and the reading of the log are
  // not among them, so requests under /_sim leave no trace in it.
  ASSERT_EQ(entries.size(), sent.size() + 1);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(entries[i]["method"], "POST");
    EXPECT_EQ(entries[i]["target"], "/rest/analysis");
    // Compared as parsed JSON, so spacing and member order in the stored text do not matter.
    EXPECT_EQ(json::parse(entries[i]["body"].get<std::string>()), sent[i]);
    EXPECT_EQ(entries[i]["auth"], "full");
    EXPECT_EQ(entries[i]["accept"], "application/json");
  }
  // Searches the whole raw log text, so the secret would be found in whichever member it turned
  // up.
  EXPECT_EQ(log->body.find(twtest::kSimSecretKey), std::string::npos);
  ASSERT_TRUE(c.Delete("/_sim/requests"));
  EXPECT_EQ(json::parse(c.Get("/_sim/requests")->body).size(), 0u);
}

TEST(SimAnalysis, VulndetailsAndIpInfoDescribeOneAddress) {
  twtest::SimServer sim;
  auto c = client(sim);
  // Takes one summary row as the reference. The finding list and the address record fetched below
  // must both agree with it.
  const json row = analysis(c, sumip_body("1", 0, 1))["response"]["results"][0];
  const std::string ip = row["ip"];

  const json r = analysis(c, vulndetails_body(ip, "1"))["response"];
  const json& findings = r["results"];
  ASSERT_FALSE(findings.empty());
  // With the total equal to the rows returned, the list is complete. The severity counts further
  // down rely on that, because a shortened list would give smaller figures.
  EXPECT_EQ(as_long(r["totalRecords"]), static_cast<long>(findings.size()));
  std::set<std::string> result_ids;
  // The reply is held in a variable because the loop walks a reference into it. Indexing straight
  // into the returned temporary would leave that reference dangling in standards before C++23.
  const json listing = get_json(c, "/rest/scanResult?fields=id");
  for (const auto& s : listing["response"]["usable"]) result_ids.insert(s["id"]);
  std::map<std::string, long> by_severity;
  long prev = std::numeric_limits<long>::max();
  for (const auto& f : findings) {
    SCOPED_TRACE(f.dump());
    EXPECT_EQ(f["ip"], ip);
    EXPECT_EQ(f["repository"]["id"], "1");
    ASSERT_TRUE(f["severity"].is_object());
    // A severity that does not occur reads as 0 from the map later, which matches a summary count
    // of 0.
    ++by_severity[f["severity"]["name"]];
    EXPECT_GT(as_long(f["pluginID"]), 0);
    EXPECT_TRUE(f["port"].is_string() && f["protocol"].is_string() && f["pluginName"].is_string());
    EXPECT_TRUE(result_ids.count(f["scanID"])) << "scanID names a stored scan result";
    EXPECT_LE(as_long(f["firstSeen"]), as_long(f["lastSeen"]));
    // Findings arrive with the latest last-seen time first; equal times may follow each other.
    EXPECT_LE(as_long(f["lastSeen"]), prev);
    prev = as_long(f["lastSeen"]);
  }
  // The summary row counts exactly these findings.
  EXPECT_EQ(as_long(row["severityCritical"]), by_severity["Critical"]);
  EXPECT_EQ(as_long(row["severityHigh"]), by_severity["High"]);
  EXPECT_EQ(as_long(row["severityMedium"]), by_severity["Medium"]);
  EXPECT_EQ(as_long(row["severityLow"]), by_severity["Low"]);
  EXPECT_EQ(as_long(row["severityInfo"]), by_severity["Info"]);

  // Without a repository filter the total stays the same, because this address is held by
  // repository 1 alone. Asking for it in repository 2 gives a normal reply with a total of "0",
  // not an error.
  EXPECT_EQ(analysis(c, vulndetails_body(ip))["response"]["totalRecords"], r["totalRecords"]);
  EXPECT_EQ(analysis(c, vulndetails_body(ip, "2"))["response"]["totalRecords"], "0");
  // A window of one row shortens the results but not totalRecords, so a client can learn the size
  // of a list from a small request.
  const json one = analysis(c, vulndetails_body(ip, "1", 1))["response"];
  EXPECT_EQ(one["results"].size(), 1u);
  EXPECT_EQ(one["totalRecords"], r["totalRecords"]);

  const json info = get_json(c, "/rest/ipInfo?ip=" + ip + "&repositoryIDs=1")["response"];
  for (const char* m : {"dnsName", "netbiosName", "macAddress", "osCPE", "os"}) EXPECT_EQ(info[m], row[m]) << m;
  // The last sighting is the later of the two run times. A missing run is stored as 0 and loses
  // against a real time, so one kind of run is enough.
  EXPECT_EQ(as_long(info["lastSeen"]), std::max(as_long(row["lastAuthRun"]), as_long(row["lastUnauthRun"])));
  EXPECT_LE(as_long(info["firstSeen"]), as_long(info["lastSeen"]));
  // A well-formed address that the repository does not hold gives 404, while text that is no
  // address gives 400.
  get_json(c, "/rest/ipInfo?ip=" + ip + "&repositoryIDs=2", 404);
  get_json(c, "/rest/ipInfo?ip=not-an-ip&repositoryIDs=1", 400);

  // Requests a real server refuses.
  json text_value = sumip_body("1", 0, 10);
  // Each of these bodies starts as a valid one and has a single member altered, so a 400 can only
  // come from that member. The two filters need opposite forms: the repository value must not be
  // plain text, and the ip value must not be a list.
  text_value["query"]["filters"][0]["value"] = "1";
  json list_ip = vulndetails_body(ip);
  list_ip["query"]["filters"][0]["value"] = json::array({ip});
  json bad_tool = sumip_body("1", 0, 10);
  bad_tool["query"]["tool"] = "sumid";
  json bad_source = sumip_body("1", 0, 10);
  bad_source["sourceType"] = "individual";
  json bad_sort = sumip_body("1", 0, 10);
  bad_sort["sortField"] = "bogus";
  const std::pair<const char*, std::string> bad[] = {
      {"not JSON", "{\"type\":"},
      {"repository filter value as text", text_value.dump()},
      {"ip filter value as list", list_ip.dump()},
      {"unknown tool", bad_tool.dump()},
      {"other source type", bad_source.dump()},
      {"unknown sort field", bad_sort.dump()},
      {"window backwards", sumip_body("1", 10, 5).dump()},
  };
  for (const auto& [what, body] : bad) {
    auto res = c.Post("/rest/analysis", auth(), body, "application/json");
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->status, 400) << what;
    // The refusal also has to carry a message, since the status alone would not tell a caller what
    // was wrong.
    EXPECT_FALSE(json::parse(res->body)["error_msg"].get<std::string>().empty()) << what;
  }
}

// Takes the figure the simulator states for addresses held only by the older runs, deletes those
// runs through the API, and expects that figure to turn up in the repository count, in the row
// list and in the estate total.
TEST(SimDeletion, DeletingOlderRunsRemovesTheAddressesOnlyTheyHeld) {
  twtest::SimServer sim;
  auto c = client(sim);
  // Asks the simulator anew on each call, so a later call sees the deletions made in between.
  auto state = [&] { return json::parse(c.Get("/_sim/state")->body); };
  const json before = state();
  json dmz;
  for (const auto& d : before["duplicated_scans"])
    if (d["name"] == "Nightly DMZ") dmz = d;
  ASSERT_TRUE(dmz.is_object()) << before["duplicated_scans"].dump();
  // The last id is the run that stays: the loops below stop one short of the end, and the test
  // finally checks that ids.back() is still listed.
  const auto ids = dmz["ids"].get<std::vector<long>>();
  const long only_older = dmz["older_runs_only_ips"];
  ASSERT_GE(ids.size(), 3u);
  // With 0 here the test would pass without showing that any address disappears.
  ASSERT_GT(only_older, 0);

  // Repository 1 serves as the control; its count must not move when runs of repository 2 are
  // deleted.
  const long dmz_before = count_ips(c, "2"), corp_before = count_ips(c, "1");
  std::set<std::string> ips_before;
  for (const auto& r : all_rows(c, "2")) ips_before.insert(r["ip"]);
  // Shows that no address occurs twice, which makes the subtraction by sets below exact.
  ASSERT_EQ(static_cast<long>(ips_before.size()), dmz_before);

  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    auto res = c.Delete("/rest/scanResult/" + std::to_string(ids[i]), auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body)["error_code"], 0);
  }
  // Addresses also held by the remaining run or by another scan stay, so the drop equals
  // only_older and not the sum of what the deleted runs held.
  EXPECT_EQ(count_ips(c, "2"), dmz_before - only_older);
  EXPECT_EQ(count_ips(c, "1"), corp_before);
  const json rows_after = all_rows(c, "2");
  EXPECT_EQ(static_cast<long>(rows_after.size()), dmz_before - only_older);
  std::set<std::string> gone = ips_before;
  // Takes each surviving address out of the earlier set. A return of 1 proves that the address was
  // there before, so what is left in gone is exactly what vanished, and nothing new has appeared.
  for (const auto& r : rows_after) EXPECT_EQ(gone.erase(r["ip"]), 1u);
  ASSERT_FALSE(gone.empty());
  // A vanished address has no summary and no findings left either.
  get_json(c, "/rest/ipInfo?ip=" + *gone.begin() + "&repositoryIDs=2", 404);
  EXPECT_EQ(analysis(c, vulndetails_body(*gone.begin(), "2"))["response"]["totalRecords"], "0");
  // The total over the estate falls by the same amount, so the loss is confined to this
  // repository.
  EXPECT_EQ(state()["total_ips"].get<long>(), before["total_ips"].get<long>() - only_older);

  std::set<long> listed;
  const json listing = get_json(c, "/rest/scanResult?fields=id");
  for (const auto& s : listing["response"]["usable"]) listed.insert(as_long(s["id"]));
  for (size_t i = 0; i + 1 < ids.size(); ++i) EXPECT_FALSE(listed.count(ids[i])) << ids[i];
  EXPECT_TRUE(listed.count(ids.back()));

  auto again = c.Delete("/rest/scanResult/" + std::to_string(ids[0]), auth());
  ASSERT_TRUE(again);
  // Deleting the same run twice is not a silent success: the second attempt finds nothing and says
  // so.
  EXPECT_EQ(again->status, 404);

  // A reset brings the deleted runs back.
  ASSERT_TRUE(c.Post("/_sim/reset", "", "application/json"));
  // The count returns to its first value, so the addresses come back together with the runs.
  EXPECT_EQ(count_ips(c, "2"), dmz_before);
}

TEST(SimEstate, DefaultEstateShowsTheBloatPatternsAndFollowsTheSeed) {
  twtest::SimServer sim;
  auto c = client(sim);
  // Ages are measured against the simulator's own time and not the clock of the test machine,
  // because the estate's run times are laid out around that value.
  const long now = json::parse(c.Get("/_sim/state")->body)["now"];
  // These counters add up over all five repositories and are checked once at the end, while the
  // subnet sizes are checked for each repository.
  int timeless = 0, stale = 0, credentialed = 0, nameless = 0, churn_groups = 0;
  for (const char* repo : {"1", "2", "3", "4", "5"}) {
    std::map<std::string, std::set<std::string>> ips_by_name;
    std::map<std::string, int> per_subnet;
    for (const auto& r : all_rows(c, repo)) {
      const long auth_run = as_long(r["lastAuthRun"]), unauth_run = as_long(r["lastUnauthRun"]);
      timeless += auth_run == 0 && unauth_run == 0;
      // The first condition keeps rows without any run time out of this count. Their time of 0
      // would otherwise look decades old and pass the limit of 90 days, which is 7,776,000
      // seconds.
      stale += std::max(auth_run, unauth_run) > 0 && now - std::max(auth_run, unauth_run) >= 90 * 86400;
      credentialed += auth_run > 0;
      // The DNS name is preferred, and the NetBIOS name stands in when it is empty.
      std::string name = r["dnsName"].get<std::string>().empty() ? r["netbiosName"] : r["dnsName"];
      // Cuts trailing blanks. For a name that is empty or all blanks the search returns npos, npos
      // + 1 wraps to 0, and the erase clears the text, so the row counts as nameless.
      name.erase(name.find_last_not_of(' ') + 1);
      // The parameter is an unsigned char because std::tolower is undefined for negative values,
      // which a plain char can hold.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (name.empty()) ++nameless;
      else ips_by_name[name].insert(r["ip"]);
      const std::string ip = r["ip"];
      ++per_subnet[ip.substr(0, ip.rfind('.'))];
    }
    // Adds 1 for a name found on two or more different addresses. The addresses are kept in a set,
    // so a repeated row could not create such a group.
    for (const auto& [name, ips] : ips_by_name) churn_groups += ips.size() >= 2;
    // 1000 is above the 256 addresses a block can hold, so the first block always replaces it.
    int smallest = 1000, largest = 0;
    for (const auto& [net, n] : per_subnet) smallest = std::min(smallest, n), largest = std::max(largest, n);
    EXPECT_LE(smallest, 5) << "repository " << repo;
    EXPECT_GE(largest, 150) << "repository " << repo;
  }
  EXPECT_GT(timeless, 0);
  EXPECT_GT(stale, 0);
  EXPECT_GT(credentialed, 0);
  EXPECT_GT(nameless, 0);
  EXPECT_GE(churn_groups, 5);

  // Same seed and time anchor, same estate; another seed, another estate.
  auto first_page = [](const std::vector<std::string>& args) {
    // The server lives only inside the lambda, and the reply is returned as a copy, so it remains
    // valid after the simulator is gone.
    twtest::SimServer s(args);
    auto cl = client(s);
    return analysis(cl, sumip_body("1", 0, 200))["response"];
  };
  // The time is pinned along with the seed. Run times depend on it, and two starts at different
  // moments could otherwise differ even with equal seeds.
  const json a = first_page({"--seed", "7", "--now", "1700000000"});
  const json b = first_page({"--seed", "7", "--now", "1700000000"});
  const json other = first_page({"--seed", "8", "--now", "1700000000"});
  EXPECT_EQ(a, b);
  EXPECT_NE(a["results"], other["results"]);
}

TEST(SimEstate, VariedSizesDifferFollowTheSeedAndKeepEachRepositorysPatterns) {
  // Sizes come back in the order of the state record. Index 0 is repository 1, which is why the
  // code further down adds 1 to get an id.
  auto sizes = [](const std::vector<std::string>& args) {
    twtest::SimServer s(args);
    auto cl = client(s);
    const json state = json::parse(cl.Get("/_sim/state")->body);
    std::vector<long> out;
    for (const auto& r : state["repositories"]) out.push_back(r["ip_count"]);
    return out;
  };
  const std::vector<std::string> base = {"--vary-sizes", "--repos", "8", "--hosts", "1000", "--now", "1700000000"};
  // Works on a copy of base, so a second call does not pile a second --seed onto the first.
  auto with_seed = [&](const char* seed) {
    auto a = base;
    a.insert(a.end(), {"--seed", seed});
    return a;
  };
  const auto a = sizes(with_seed("7"));
  EXPECT_EQ(a, sizes(with_seed("7")));
  EXPECT_NE(a, sizes(with_seed("8")));
  ASSERT_EQ(a.size(), 8u);
  // A set drops equal values, so matching sizes mean that no two repositories have the same count.
  EXPECT_EQ(std::set<long>(a.begin(), a.end()).size(), a.size()) << "every repository its own size";
  // With --hosts 1000 the first repository holds 1800 addresses and the loop below lets none
  // exceed it. The others therefore lie between 300 and 1799, given that all sizes differ.
  EXPECT_EQ(a[0], 1800);
  for (long n : a) {
    EXPECT_GE(n, 300);
    EXPECT_LE(n, a[0]);
  }

  // The smallest repository still shows what every repository is guaranteed to hold.
  twtest::SimServer sim(with_seed("7"));
  auto c = client(sim);
  const json state = json::parse(c.Get("/_sim/state")->body);
  // Index 1 is repository 2, which reports 0 addresses with varied sizes too.
  EXPECT_EQ(state["repositories"][1]["reported_ip_count"], 0);
  // The smallest repository is the hardest one in which to fit every pattern, so the checks that
  // follow are made on it.
  const size_t smallest = std::min_element(a.begin(), a.end()) - a.begin();
  const std::string repo = std::to_string(smallest + 1);
  int timeless = 0, stale = 0;
  std::map<std::string, std::set<std::string>> ips_by_name;
  std::map<std::string, int> per_subnet;
  const json rows = all_rows(c, repo);
  EXPECT_EQ(static_cast<long>(rows.size()), a[smallest]);
  for (const auto& r : rows) {
    const long last = std::max(as_long(r["lastAuthRun"]), as_long(r["lastUnauthRun"]));
    timeless += last == 0;
    // 1700000000 repeats the --now value in base, and the two have to be changed together. As
    // above, last > 0 keeps rows without a time out of the stale count.
    stale += last > 0 && 1700000000 - last >= 90 * 86400;
    if (!r["dnsName"].get<std::string>().empty()) ips_by_name[r["dnsName"]].insert(r["ip"]);
    const std::string ip = r["ip"];
    ++per_subnet[ip.substr(0, ip.rfind('.'))];
  }
  EXPECT_GT(timeless, 0) << "repository " << repo;
  EXPECT_GT(stale, 0) << "repository " << repo;
  // One DNS name on two addresses is enough here. Names are compared as sent, without trimming or
  // case folding.
  EXPECT_TRUE(std::any_of(ips_by_name.begin(), ips_by_name.end(), [](const auto& kv) { return kv.second.size() >= 2; }))
      << "repository " << repo;
  int small = 1000, large = 0;
  for (const auto& [net, n] : per_subnet) small = std::min(small, n), large = std::max(large, n);
  EXPECT_LE(small, 5) << "repository " << repo;
  // Even the smallest repository keeps one crowded block next to a nearly empty one, although it
  // may hold as few as 300 addresses.
  EXPECT_GE(large, 200) << "repository " << repo;
  const json runs = get_json(c, "/rest/scanResult?fields=id,name,repository")["response"]["usable"];
  // The scan name is built from the repository's own name, so this counts the nightly runs of the
  // smallest repository only.
  const std::string nightly = "Nightly " + state["repositories"][smallest]["name"].get<std::string>();
  EXPECT_GE(std::count_if(runs.begin(), runs.end(), [&](const json& r) { return r["name"] == nightly; }), 4);
}

namespace {

// Starts two simulators whose arguments differ in nothing but the shape. Equal figures then show
// the shared estate, and each difference in members comes from the shape.
TEST(SimShape, Shape58AnswersAsA58ServerWithTheSameEstate) {
  twtest::SimServer current({"--repos", "2", "--hosts", "60", "--licensed-ips", "90"});
  twtest::SimServer old({"--repos", "2", "--hosts", "60", "--licensed-ips", "90", "--shape", "5.8"});
  auto c = client(current);
  auto o = client(old);

  // The licence: in both status records, in the system record only of the current shape.
  const json sys_now = get_json(c, "/rest/system")["response"];
  const json sys_58 = get_json(o, "/rest/system")["response"];
  EXPECT_EQ(sys_now["licensedIPs"], "90");
  EXPECT_EQ(sys_58["version"], "5.8.0");
  // None of the three may be present, so a client of this shape has to take the licence figures
  // from the status record checked next.
  EXPECT_FALSE(sys_58.contains("licensedIPs") || sys_58.contains("license") || sys_58.contains("activeIPs"));
  // Read from the 5.8 server only and compared with the status of both. That also confirms that
  // the two hold the same number of active addresses.
  const json state = get_json(o, "/_sim/state");
  // Loops over pointers because the clients cannot be copied into a list.
  for (auto* cl : {&c, &o}) {
    const json status = get_json(*cl, "/rest/status")["response"];
    EXPECT_EQ(status["licensedIPs"], "90");
    EXPECT_EQ(status["licenseStatus"], "Valid");
    EXPECT_EQ(as_long(status["activeIPs"]), state["active_ips"].get<long>());
  }
  // Each address once: never more than the sum over repositories.
  EXPECT_LE(state["active_ips"].get<long>(), state["total_ips"].get<long>());

  // Reported counts under typeFields, the same figures.
  const std::string fields = "/rest/repository?fields=id,name,description,type,ipCount,lastSyncTime";
  const json repos_now = get_json(c, fields)["response"], repos_58 = get_json(o, fields)["response"];
  // Has to hold before the loop, which uses one index for both lists.
  ASSERT_EQ(repos_58.size(), repos_now.size());
  for (std::size_t i = 0; i < repos_58.size(); ++i) {
    // The member has moved, not been doubled: the old place must be empty while typeFields carries
    // the same text as the current shape.
    EXPECT_FALSE(repos_58[i].contains("ipCount"));
    EXPECT_EQ(repos_58[i]["typeFields"]["ipCount"], repos_now[i]["ipCount"]);
  }

  // ipInfo without lastSeen/firstSeen but with the scan times; findings without scanID.
  const std::string ip = analysis(o, sumip_body("1", 0, 1))["response"]["results"][0]["ip"];
  const json info = get_json(o, "/rest/ipInfo?ip=" + ip + "&repositoryIDs=1")["response"];
  EXPECT_FALSE(info.contains("lastSeen") || info.contains("firstSeen"));
  EXPECT_TRUE(info.contains("lastScan") && info.contains("lastAuthRun") && info.contains("lastUnauthRun"));
  const json findings = analysis(o, vulndetails_body(ip, "1"))["response"]["results"];
  ASSERT_FALSE(findings.empty());
  for (const auto& f : findings) EXPECT_FALSE(f.contains("scanID"));
  // Leaving out scanID must not drop findings, so both servers have to return the same number for
  // this address.
  EXPECT_EQ(findings.size(), analysis(c, vulndetails_body(ip, "1"))["response"]["results"].size());
}

}  // namespace

// Sorts stored results by what became of their scan: still defined, deleted, or never there. It
// runs for both shapes, since the definitions have to look alike in each.
TEST(SimScans, DefinitionsListTheScansStillDefinedAndSomeResultsOutliveTheirs) {
  for (const char* shape : {"current", "5.8"}) {
    SCOPED_TRACE(shape);
    twtest::SimServer sim({"--repos", "4", "--hosts", "60", "--shape", shape});
    auto c = client(sim);
    const json reply = get_json(c, "/rest/scan?fields=id,name,schedule");
    ASSERT_TRUE(reply["response"].is_object()) << reply.dump();
    const json usable = reply["response"]["usable"];
    ASSERT_FALSE(usable.empty());
    // Both lists of the reply hold the same scans here, so the checks on usable cover manageable
    // too.
    EXPECT_EQ(reply["response"]["manageable"], usable);
    std::set<std::string> defined;
    for (const auto& s : usable) {
      SCOPED_TRACE(s.dump());
      EXPECT_EQ(keys_of(s), (std::set<std::string>{"id", "name", "schedule"}));
      ASSERT_TRUE(s["id"].is_string());
      EXPECT_TRUE(s["schedule"].is_object() && s["schedule"]["type"].is_string());
      defined.insert(s["id"].get<std::string>());
    }
    // Without fields: the server's default members.
    EXPECT_EQ(keys_of(get_json(c, "/rest/scan")["response"]["usable"][0]),
              (std::set<std::string>{"id", "name", "description", "status"}));

    // Results of scans still defined, of deleted scans (lone ones and a pair), and imports.
    const json results = get_json(c, "/rest/scanResult?fields=id,name,scan")["response"]["usable"];
    std::map<std::string, int> runs_of_gone;
    int live = 0, imports = 0;
    for (const auto& r : results) {
      const std::string id = r["scan"]["id"];
      // The test for "0" has to come first. That id is in no definition, so an import would
      // otherwise be counted as a run of a deleted scan.
      if (id == "0") ++imports;
      else if (defined.count(id)) ++live;
      else ++runs_of_gone[id];
    }
    EXPECT_GT(live, 0);
    EXPECT_EQ(imports, 4);  // one passive import per repository
    bool lone = false, several = false;
    // The conditional picks which of the two flags to set: one run left behind marks a lone
    // result, more than one marks a pile.
    for (const auto& [id, n] : runs_of_gone) (n == 1 ? lone : several) = true;
    EXPECT_TRUE(lone && several);

    const json state = get_json(c, "/_sim/state");
    // Each deleted flag adds 1. The scans in the state record minus the deleted ones must equal
    // the definitions listed, so a deleted scan stays known to the simulator but is not offered to
    // clients.
    long long gone = 0;
    for (const auto& s : state["scans"]) gone += s["deleted"].get<bool>();
    EXPECT_EQ(static_cast<std::size_t>(state["scans"].size() - gone), usable.size());
  }
}

// Replies are gzip-compressed when the request asks for it, the same JSON
// either way, and the log tells what went out.
TEST(SimWire, GzipWhenAskedAndTheLogCountsTheBytesSent) {
  twtest::SimServer sim;
  auto c = client(sim);
  // Leaves the body as it came over the wire. The size comparisons below need the compressed
  // bytes, and the header check alone would not prove that the body was compressed.
  c.set_decompress(false);
  const std::string body = sumip_body("1", 0, 1000).dump();
  httplib::Headers plain = {{"X-ApiKey", key_header()}};
  // gzip stands second in the list and carries a weight, so a server that compares the whole
  // header with "gzip" would miss it. The next header names gzip as well, but with q=0, which
  // forbids it.
  httplib::Headers gzip = {{"X-ApiKey", key_header()}, {"Accept-Encoding", "deflate, gzip;q=0.8"}};
  httplib::Headers refused = {{"X-ApiKey", key_header()}, {"Accept-Encoding", "gzip;q=0"}};
  auto a = c.Post("/rest/analysis", plain, body, "application/json");
  auto b = c.Post("/rest/analysis", gzip, body, "application/json");
  auto r = c.Post("/rest/analysis", refused, body, "application/json");
  ASSERT_TRUE(a && b && r);
  EXPECT_EQ(a->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(b->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "");
  // Asks for a reduction to less than a quarter of the plain size, so a reply that is merely
  // wrapped in gzip without shrinking would fail.
  EXPECT_LT(b->body.size() * 4, a->body.size());
  c.set_decompress(true);
  auto decoded = c.Post("/rest/analysis", gzip, body, "application/json");
  ASSERT_TRUE(decoded);
  // Only the response member is compared, because the envelope also holds a timestamp that may
  // differ between two requests.
  EXPECT_EQ(json::parse(decoded->body)["response"], json::parse(a->body)["response"]);

  json log = twtest::sim_get(sim.port(), "/_sim/requests");
  // The log was not cleared, so entries 0 and 1 are the plain and the gzip request only because
  // nothing else was logged before them.
  ASSERT_GE(log.size(), 4u);
  // reply_bytes is the size as sent. For entry 1 it must match the compressed body, which is
  // possible to check because decoding was off when b was received.
  EXPECT_EQ(log[0]["reply_bytes"], a->body.size());
  EXPECT_EQ(log[0]["gzip"], false);
  EXPECT_EQ(log[1]["reply_bytes"], b->body.size());
  EXPECT_EQ(log[1]["gzip"], true);

  // --no-gzip: a server that ignores the ask, the same JSON sent whole.
  twtest::SimServer whole({"--no-gzip"});
  auto w = client(whole);
  // Decoding is off again so that a compressed body could not be unpacked unnoticed; the reply
  // must parse as JSON just as it arrives.
  w.set_decompress(false);
  auto unasked = w.Post("/rest/analysis", gzip, body, "application/json");
  auto never_asked = w.Post("/rest/analysis", plain, body, "application/json");
  ASSERT_TRUE(unasked && never_asked);
  EXPECT_EQ(unasked->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(json::parse(unasked->body)["response"], json::parse(never_asked->body)["response"]);
}

// With --cache-replies a repeated query is answered with the very bytes sent
// before, until the estate changes: a deletion is seen at once.
TEST(SimWire, KeptRepliesRepeatTheBytesUntilTheEstateChanges) {
  // Repeats one query to see identical bytes, then deletes runs and repeats a count to see that
  // the kept replies are no longer used.
  twtest::SimServer sim({"--cache-replies", "16"});
  auto c = client(sim);
  c.set_decompress(false);
  const std::string body = sumip_body("2", 0, 1000).dump();
  httplib::Headers gzip = {{"X-ApiKey", key_header()}, {"Accept-Encoding", "gzip"}};
  auto first = c.Post("/rest/analysis", gzip, body, "application/json");
  auto again = c.Post("/rest/analysis", gzip, body, "application/json");
  auto whole = c.Post("/rest/analysis", auth(), body, "application/json");
  ASSERT_TRUE(first && again && whole);
  EXPECT_EQ(again->get_header_value("Content-Encoding"), "gzip");
  // Compares the complete bodies, envelope and timestamp included, so the second reply has to be
  // the stored one.
  EXPECT_EQ(again->body, first->body);
  EXPECT_EQ(whole->get_header_value("Content-Encoding"), "");  // kept apart from the gzip'd one
  // Decoding goes back on before the helpers below parse replies of their own.
  c.set_decompress(true);

  const json state = json::parse(c.Get("/_sim/state")->body);
  json dmz_runs;
  for (const auto& d : state["duplicated_scans"])
    if (d["name"] == "Nightly DMZ") dmz_runs = d;
  ASSERT_TRUE(dmz_runs.is_object());
  // This first count fills the store, and the next line reads the same figure back. Without them
  // the last check could pass on a query that had not been kept.
  const long before = count_ips(c, "2");
  EXPECT_EQ(count_ips(c, "2"), before);  // from what was kept
  const auto ids = dmz_runs["ids"].get<std::vector<long>>();
  // Leaves out the last id, the run that stays, as the deletion test does.
  for (size_t i = 0; i + 1 < ids.size(); ++i)
    ASSERT_EQ(c.Delete("/rest/scanResult/" + std::to_string(ids[i]), auth())->status, 200);
  // This is the same query as before the deletions. A reply still kept from then would return the
  // old count, so the lower figure shows that the change of the estate put it out of use.
  EXPECT_EQ(count_ips(c, "2"), before - dmz_runs["older_runs_only_ips"].get<long>());
}
