// The client against the simulated Tenable.sc server (tallywick-sim).
#include <gtest/gtest.h>

#include <set>

#include "support/sc_standin.h"
#include "support/test_env.h"

namespace {

using namespace twtest;
using tallywick::sc::ScError;
using tallywick::sc::TenableScClient;

// Asks the simulator directly, without the client under test or its credentials, so that the truth
// compared against does not come from the code being tested. Throws when there is no answer or a
// status other than 200.
ordered_json sim_get(const twtest::SimServer& sim, const char* path) {
  httplib::Client c("127.0.0.1", sim.port());
  auto res = c.Get(path);
  if (!res || res->status != 200) throw std::runtime_error(std::string("sim helper failed: ") + path);
  return ordered_json::parse(res->body);
}

// Rebuilds, from the simulator's request log, the row windows the client asked for, in log order.
std::vector<std::pair<long long, long long>> sumip_windows(const twtest::SimServer& sim) {
  std::vector<std::pair<long long, long long>> out;
  for (const auto& r : sim_get(sim, "/_sim/requests")) {
    if (r["path"] != "/rest/analysis") continue;
    // The log keeps each body as text, so it has to be parsed a second time.
    auto q = ordered_json::parse(r["body"].get<std::string>())["query"];
    // A window ending at 1 can hold one row at most, so it is not counted as a page of the
    // enumeration.
    if (q["tool"] != "sumip" || q["endOffset"] == 1) continue;
    out.emplace_back(q["startOffset"].get<long long>(), q["endOffset"].get<long long>());
  }
  return out;
}

TEST(AgainstSim, InventoryMatchesTheServersTrueCounts) {
  twtest::SimServer sim({"--repos", "3", "--hosts", "1500"});
  TenableScClient client(creds_for(sim.url()));
  ordered_json state = sim_get(sim, "/_sim/state");

  auto repos = client.list_repositories();
  ASSERT_EQ(repos.size(), state["repositories"].size());
  for (std::size_t i = 0; i < repos.size(); ++i) {
    const auto& truth = state["repositories"][i];
    EXPECT_EQ(repos[i].id, truth["id"].get<long long>());
    EXPECT_EQ(repos[i].name, truth["name"].get<std::string>());
    // The simulator states two counts per repository: the listing must repeat the reported one,
    // while `count_ips_in_repo` must find the true one.
    EXPECT_EQ(repos[i].ip_count, truth["reported_ip_count"].get<long long>());
    EXPECT_EQ(client.count_ips_in_repo(repos[i].id), truth["ip_count"].get<long long>());
  }

  auto seq = client.list_ips_in_repo(repos[0].id, 1000, 5000);
  std::set<std::string> ips;
  std::size_t n = 0;
  while (auto row = seq.next()) {
    ++n;
    ips.insert(row->ip);
    EXPECT_EQ(row->repository_id, repos[0].id);
  }
  // `n` counts rows and the set counts distinct addresses; both must be 1500, so no row is missing
  // or repeated where the pages meet.
  EXPECT_EQ(n, 1500u);
  EXPECT_EQ(ips.size(), 1500u);
  // The second page holds 500 of its 1000 rows, and such a short page ends the reading without a
  // third request.
  EXPECT_EQ(sumip_windows(sim), (std::vector<std::pair<long long, long long>>{{0, 1000}, {1000, 2000}}));

  // This holds for every entry only if the log leaves out the calls of `sim_get`, which send no
  // credentials.
  for (const auto& r : sim_get(sim, "/_sim/requests")) {
    EXPECT_EQ(r["auth"], "full");
    EXPECT_EQ(r["accept"], "application/json");
    EXPECT_EQ(r["user_agent"], "Quorvant-Tallywick/0.1");
  }
}

TEST(AgainstSim, ProbesLicenseEvidenceZones) {
  twtest::SimServer sim({"--repos", "2", "--hosts", "300"});
  TenableScClient client(creds_for(sim.url()));
  ordered_json state = sim_get(sim, "/_sim/state");

  EXPECT_FALSE(client.system()["version"].get<std::string>().empty());
  EXPECT_TRUE(client.whoami()["username"].is_string());

  auto lic = client.license_info();
  // The client gives the licensed count as text, so the simulator's number is turned into text to
  // compare.
  EXPECT_EQ(lic.licensed_ips, std::to_string(state["licensed_ips"].get<long long>()));
  EXPECT_FALSE(lic.sc_version.is_null());
  EXPECT_TRUE(lic.raw.is_object());

  auto seq = client.list_ips_in_repo(1);
  auto first = seq.next();
  ASSERT_TRUE(first);
  auto info = client.ip_info(first->ip, 1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ip, first->ip);
  auto findings = client.vuln_details_for_ip(first->ip, 1);
  // The findings listed for an address must add up to the severity counts in its enumeration row.
  EXPECT_EQ(static_cast<long long>(findings.size()), first->total_findings());
  for (const auto& f : findings) EXPECT_EQ(f.repo_id, 1);

  auto zones = client.list_scan_zones();
  ASSERT_FALSE(zones.empty());
  std::size_t with_ranges = 0;
  for (const auto& z : zones) with_ranges += z.ranges.empty() ? 0 : 1;
  EXPECT_GT(with_ranges, 0u);
}

TEST(AgainstSim, DeletionRemovesAScanResult) {
  twtest::SimServer sim({"--repos", "2", "--hosts", "200"});
  TenableScClient client(creds_for(sim.url()));
  auto results = client.list_scan_results();
  ASSERT_FALSE(results.empty());
  long long victim = results.front().id;
  client.delete_scan_result(victim);
  for (const auto& r : client.list_scan_results()) EXPECT_NE(r.id, victim);
  // The simulator's own state is read as well, so a client that merely hid the row would not pass.
  ordered_json state = sim_get(sim, "/_sim/state");
  for (const auto& s : state["scan_results"]) EXPECT_NE(s["id"].get<long long>(), victim);
  // Deleting the same result twice is an error, so a caller that repeats a deletion must expect
  // the 404.
  std::string again = sc_error_of([&] { client.delete_scan_result(victim); });
  EXPECT_EQ(again.rfind("HTTP 404 from scanResult/" + std::to_string(victim) + ": ", 0), 0u) << again;
}

TEST(AgainstSim, FailuresBecomeScErrors) {
  // Repository 1 fails on its third page. With 2500 hosts and pages of 1000, the first two pages
  // arrive whole, which makes the 2000 rows expected below.
  twtest::SimServer sim({"--repos", "2", "--hosts", "2500", "--fail-page", "1:3", "--limited-access-key",
                         "limited-access", "--limited-secret-key", "limited-secret"});
  TenableScClient client(creds_for(sim.url()));
  auto seq = client.list_ips_in_repo(1, 1000, 5000);
  // Counted outside the lambda, because the exception that ends the loop would take a local count
  // with it.
  std::size_t received = 0;
  std::string error = sc_error_of([&] {
    while (seq.next()) ++received;
  });
  EXPECT_EQ(received, 2000u);
  EXPECT_EQ(error.rfind("HTTP 500 from analysis: ", 0), 0u) << error;

  auto limited_creds = creds_for(sim.url());
  limited_creds.access_key = "limited-access";
  limited_creds.secret_key = "limited-secret";
  TenableScClient limited(limited_creds);
  // A known key without enough rights gives a 403, with its own wording; the escaped bytes are an
  // em dash in UTF-8. A wrong secret, tried below, gives a 401 instead.
  EXPECT_EQ(sc_error_of([&] { limited.list_repositories(); }).rfind("403 Forbidden \xE2\x80\x94 ", 0), 0u);

  auto wrong = creds_for(sim.url());
  wrong.secret_key = "wrong-secret";
  EXPECT_EQ(sc_error_of([&] { TenableScClient(wrong).system(); }).rfind("401 Unauthorized", 0), 0u);
}

// Both clients talk to the same server and differ only in the verification flag. The second one
// succeeding shows that the server was up and that the first failed on the certificate check.
TEST(AgainstSim, TlsVerificationSwitch) {
  twtest::SimServer sim({"--tls", "--repos", "1", "--hosts", "10"});
  std::string url = "https://127.0.0.1:" + std::to_string(sim.port());
  std::string text = sc_error_of([&] { TenableScClient(creds_for(url, true), 5.0).system(); });
  EXPECT_EQ(text.rfind("TLSError: ", 0), 0u) << text;
  TenableScClient unverified(creds_for(url, false), 5.0);
  EXPECT_EQ(unverified.list_repositories().size(), 1u);
}

}  // namespace
