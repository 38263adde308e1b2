// The simulator's fault injection, HTTPS mode and command line.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "sim_helpers.h"

using namespace simtest;

TEST(SimFaults, PathFaultsAndFailingPagesAnswerAsConfigured) {
  twtest::SimServer sim({"--fail-path", "/rest/system=502", "--fail-path", "/rest/scanResult/*=503", "--non-json-path",
                         "/rest/zone", "--empty-body-path", "/rest/currentUser", "--fail-page", "1:2", "--fail-page",
                         "3:1"});
  auto c = client(sim);
  // Emptying the request log here gives the count at the end a known start: five single requests
  // plus seven pages must leave 12 entries. The log calls themselves are not part of that sum.
  ASSERT_TRUE(c.Delete("/_sim/requests"));

  auto sys = c.Get("/rest/system");  // fails before any key check
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->status, 502);
  EXPECT_GE(sys->body.size(), 1000u);
  // With exceptions turned off, a parse failure comes back as a discarded value instead of a
  // throw, which is how the body is shown not to be JSON.
  EXPECT_TRUE(json::parse(sys->body, nullptr, false).is_discarded());

  // The fault was set up for the bare path, so this also shows that a query string does not stop
  // it from matching.
  auto zone = c.Get("/rest/zone?fields=id,name", auth());
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->status, 200);
  // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
  // test.
  EXPECT_EQ(zone->body.rfind("<!DOCTYPE html>", 0), 0u);

  auto user = c.Get("/rest/currentUser", auth());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 200);
  EXPECT_EQ(user->body, "");

  // A DELETE rather than a GET: the path fault holds for other methods too.
  auto del = c.Delete("/rest/scanResult/4", auth());
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 503);
  // The prefix pattern wants the slash: the listing itself is untouched.
  EXPECT_FALSE(get_json(c, "/rest/scanResult?fields=id")["response"]["usable"].empty());

  struct Page {
    const char* repo;
    long start, end;
    int status;
  };
  // In these rows a page is 1000 addresses and numbering starts at one, so "1:2" fails window
  // 1000..2000 of repository 1 and "3:1" fails 0..1000 of repository 3. The 0..1 window is the
  // counting query and must still answer 200, even for repository 3. Repository 2 has no fault, so
  // its second page succeeds.
  const Page pages[] = {
      {"1", 0, 1, 200},     {"1", 0, 1000, 200}, {"1", 1000, 2000, 500}, {"1", 2000, 3000, 200},
      {"3", 0, 1, 200},     {"3", 0, 1000, 500}, {"2", 1000, 2000, 200},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(std::string("repository ") + p.repo + " window " + std::to_string(p.start));
    // The sort fields go out with real pages and are left off for the 0..1 count, because p.end >
    // 1 is false there.
    auto res = c.Post("/rest/analysis", auth(), sumip_body(p.repo, p.start, p.end, p.end > 1).dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, p.status);
    if (p.status == 500) {
      EXPECT_NE(json::parse(res->body)["error_msg"].get<std::string>().find("page"), std::string::npos);
    }
  }
  // Fault answers are logged like every other request.
  EXPECT_EQ(json::parse(c.Get("/_sim/requests")->body).size(), 5u + std::size(pages));
}

TEST(SimFaults, LatencyHoldsBackEveryRestReply) {
  twtest::SimServer sim({"--latency-ms", "400"});
  auto c = client(sim);
  // A steady clock cannot jump when the system time is changed. The check below is a lower bound
  // alone, so a slow machine cannot make it fail.
  const auto t0 = std::chrono::steady_clock::now();
  auto res = c.Get("/rest/system", auth());
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_GE(waited, std::chrono::milliseconds(400));
}

TEST(SimFaults, TrickleSendsTheHeadAndThenStalls) {
  twtest::SimServer sim({"--trickle", "/rest/system", "--trickle-interval-ms", "4000"});
  httplib::Client slow("127.0.0.1", sim.port());
  // One second of patience against a four second interval: the read times out well before the next
  // piece is due.
  slow.set_read_timeout(1, 0);
  std::string received;
  // The receiver is handed body bytes as they arrive, so what came before the stall is kept
  // although the call itself ends without a response.
  auto res = slow.Get("/rest/system", auth(), [&](const char* data, size_t n) {
    received.append(data, n);
    return true;
  });
  EXPECT_FALSE(res);
  EXPECT_EQ(res.error(), httplib::Error::Read);
  EXPECT_EQ(received, R"({"type":)");
  // Other paths answer at once meanwhile.
  auto c = client(sim);
  auto user = c.Get("/rest/currentUser", auth());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->status, 200);
}

TEST(SimTls, ServesHttpsWithAFreshSelfSignedCertificate) {
  const auto dir = twtest::make_temp_dir("tw-sim-tls-");
  const std::string cert = (dir / "sim-cert.pem").string();
  twtest::SimServer sim({"--tls", "--cert-out", cert});
  // The certificate is read as soon as the server object exists, so it has to be on disk by then.
  // Stopping here spares the clients below a confusing handshake error.
  ASSERT_NE(twtest::read_file(cert).find("BEGIN CERTIFICATE"), std::string::npos);

  {
    httplib::SSLClient unverified("127.0.0.1", sim.port());
    unverified.enable_server_certificate_verification(false);
    auto res = unverified.Get("/rest/currentUser", auth());
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // The self-signed certificate acts as its own CA. Verification also compares the host with the
  // names in the certificate, so it has to cover both the IP address and localhost.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    httplib::SSLClient trusting(host, sim.port());
    trusting.set_ca_cert_path(cert.c_str());
    trusting.enable_server_certificate_verification(true);
    auto res = trusting.Get("/rest/system", auth());
    ASSERT_TRUE(res) << host << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  {
    // With verification on and no usable CA, the handshake has to fail, which shows that the
    // success above came from the certificate file.
    httplib::SSLClient strict("127.0.0.1", sim.port());
    strict.enable_server_certificate_verification(true);
    strict.set_ca_cert_path("/nonexistent-ca.pem");
    auto res = strict.Get("/rest/system", auth());
    EXPECT_FALSE(res);
  }
  {
    httplib::Client plain("127.0.0.1", sim.port());
    plain.set_read_timeout(3, 0);
    auto res = plain.Get("/rest/system", auth());
    // Plain HTTP on the TLS port may end in a transport error or in some error reply; either
    // passes, as long as it is not a 200.
    EXPECT_TRUE(!res || res->status != 200);
  }
  std::filesystem::remove_all(dir);
}

TEST(SimCli, PortZeroIsAnnouncedAndTheHelpNamesEveryOption) {
  twtest::Child sim(TALLYWICK_SIM_EXE, {"--port", "0", "--access-key", twtest::kSimAccessKey, "--secret-key",
                                        twtest::kSimSecretKey, "--repos", "1", "--hosts", "10"});
  // The pattern has to cover the whole output, so any extra text on stdout fails the test. Group 1
  // captures the port the system picked.
  const std::regex line(R"(^tallywick-sim listening on http://127\.0\.0\.1:([0-9]+)\n$)");
  std::smatch m;
  std::string out;
  // Polls for up to 500 times 20 ms, about ten seconds. The match results point into the output
  // string, so they stay valid just as long as that string is not assigned again.
  for (int i = 0; i < 500 && !std::regex_match(out, m, line); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = sim.out();
  }
  // Matching once more covers output that arrived in the final round, after the loop's last check.
  ASSERT_TRUE(std::regex_match(out, m, line)) << out << sim.err();
  httplib::Client c("127.0.0.1", std::stoi(m[1]));
  auto res = c.Get("/rest/repository?fields=id", auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  const auto help = twtest::run(TALLYWICK_SIM_EXE, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* opt : {"--port", "--tls", "--cert-out", "--access-key", "--secret-key", "--limited-access-key",
                          "--limited-secret-key", "--seed", "--repos", "--hosts", "--vary-sizes", "--now",
                          "--licensed-ips", "--latency-ms", "--fail-path", "--non-json-path", "--empty-body-path", "--fail-page",
                          "--trickle", "--trickle-interval-ms", "--shape", "/rest/status", "/_sim/requests", "/_sim/state"})
    EXPECT_NE(help.out.find(opt), std::string::npos) << opt;

  // Each row must be refused at startup: an unknown option, numbers out of range or with trailing
  // letters, a fault path without a status, a page without its repository pair, a limited key
  // without its secret, a certificate path without TLS, a path without a leading slash, an option
  // missing its value and a shape that is not accepted.
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},           {"--port", "70000"},      {"--port", "08x"},   {"--hosts", "0"},
      {"--repos", "251"},    {"--fail-path", "/x"},    {"--fail-page", "1"}, {"--limited-access-key", "a"},
      {"--cert-out", "x.pem"}, {"--trickle", "no-slash"}, {"--seed"}, {"--shape", "5.9"},
  };
  for (const auto& args : bad) {
    const auto r = twtest::run(TALLYWICK_SIM_EXE, args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err.rfind("tallywick-sim: error: ", 0), 0u) << r.err;
  }
}
