// --shape 6: the simulator answers as a Tenable.sc 6.x server does, over the
// same estate as the current shape.
#include <gtest/gtest.h>

#include <set>

#include "sim_helpers.h"

using namespace simtest;

namespace {

// A per-result query; `inside` puts scanID and view inside `query` as well.
json result_body(const std::string& id, bool inside, bool with_view = true) {
  json q = {{"tool", "sumip"}, {"type", "vuln"}, {"startOffset", 0}, {"endOffset", 100000}, {"filters", json::array()}};
  json b = {{"type", "vuln"}, {"sourceType", "individual"}, {"scanID", id}};
  if (with_view) b["view"] = "all";
  if (inside) {
    q["scanID"] = id;
    if (with_view) q["view"] = "all";
  }
  b["query"] = q;
  return b;
}

long distinct_ips(const json& reply) {
  std::set<std::string> ips;
  for (const auto& r : reply["response"]["results"]) ips.insert(r["ip"].get<std::string>());
  return static_cast<long>(ips.size());
}

}  // namespace

TEST(SimShape6, PerResultQueriesReadTheResultInsideQuery) {
  twtest::SimServer sim({"--repos", "2", "--hosts", "300", "--shape", "6"});
  auto c = client(sim);
  const json state = json::parse(c.Get("/_sim/state")->body);
  json biggest = state["scan_results"][0];
  for (const auto& s : state["scan_results"])
    if (s["scanned_ips"].get<long>() > biggest["scanned_ips"].get<long>()) biggest = s;
  const std::string id = std::to_string(biggest["id"].get<long>());

  // Named inside: that result's rows. Only at the top: the cumulative rows, no error.
  EXPECT_EQ(distinct_ips(analysis(c, result_body(id, true))), biggest["scanned_ips"].get<long>());
  json top_only = analysis(c, result_body(id, false));
  EXPECT_EQ(top_only["error_code"], 0);
  json every = result_body(id, false);
  every["sourceType"] = "cumulative";
  EXPECT_EQ(top_only["response"]["results"], analysis(c, every)["response"]["results"]);
  EXPECT_GT(distinct_ips(top_only), biggest["scanned_ips"].get<long>());
  // The result's id as a number inside the query as well.
  json numeric = result_body(id, true);
  numeric["query"]["scanID"] = biggest["id"];
  EXPECT_EQ(distinct_ips(analysis(c, numeric)), biggest["scanned_ips"].get<long>());

  // No view anywhere: 142 with the server's sentence.
  json no_view = analysis(c, result_body(id, true, false), 403);
  EXPECT_EQ(no_view["error_code"], 142);
  EXPECT_EQ(no_view["error_msg"], "Please specify a view for the individual data source.\n");
}

TEST(SimShape6, RefusalsStatusAndTheErroredRunAsA6ServerGivesThem) {
  twtest::SimServer sim({"--repos", "2", "--hosts", "200", "--shape", "6", "--limited-access-key", "lim-access",
                         "--limited-secret-key", "lim-secret"});
  auto c = client(sim);
  // The limited user's per-result query: 146.
  auto res = c.Post("/rest/analysis", auth("lim-access", "lim-secret"), result_body("1", true).dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  json refusal = json::parse(res->body);
  EXPECT_EQ(refusal["error_code"], 146);
  EXPECT_EQ(refusal["error_msg"], "Group #15 does not have access to the Repository that contains the scan result.\n");

  // Wrong keys: 403, error_code 0, no words, labelled HTML.
  auto wrong = c.Get("/rest/system", auth("test-access", "not-the-secret"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_EQ(wrong->get_header_value("Content-Type").rfind("text/html", 0), 0u);
  json body = json::parse(wrong->body);
  EXPECT_EQ(body["error_code"], 0);
  EXPECT_EQ(body["error_msg"], "");

  // activeIPs a JSON number.
  EXPECT_TRUE(get_json(c, "/rest/status")["response"]["activeIPs"].is_number_integer());

  // The failed run: progress a list, scan id the number -1, times "-1".
  json listing = get_json(c, "/rest/scanResult?fields=id,status,progress,scan,startTime,totalIPs");
  long errored = 0;
  for (const auto& r : listing["response"]["usable"]) {
    if (r["status"] != "Error") continue;
    ++errored;
    EXPECT_EQ(r["progress"], json::array());
    EXPECT_EQ(r["scan"]["id"], -1);
    EXPECT_EQ(r["startTime"], "-1");
    EXPECT_EQ(r["totalIPs"], "-1");
  }
  EXPECT_EQ(errored, 1);
}

TEST(SimShape6, HelpNamesTheShape) {
  twtest::SimServer sim({"--shape", "6"});  // accepted
  const auto help = twtest::run(TALLYWICK_SIM_EXE, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("\"6\", as a Tenable.sc 6.x server answers"), std::string::npos);
}
