// The export of every counted address (/repos/addresses?format=csv).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "support/test_env.h"
#include "tallywick/text.h"

namespace {

using nlohmann::json;
using twtest::ScFixture;
using twtest::ScStandin;
using twtest::sumip_row;

std::vector<json> addresses(const std::string& prefix, int count, long long last_scan) {
  std::vector<json> out;
  for (int i = 0; i < count; ++i)
    out.push_back(sumip_row(prefix + std::to_string(i / 250) + "." + std::to_string(i % 250), last_scan,
                            "h" + std::to_string(i) + ".corp.example"));
  return out;
}

// Two repositories, the second's listing spread over several server pages.
ScFixture estate() {
  ScFixture f;
  // 1767225600 is 2026-01-01 00:00:00 UTC, which the download must show as text. The zero gives
  // the Laptops rows no scan time.
  f.repository(3, "Servers", addresses("10.3.", 40, 1767225600)).repository(7, "Laptops", addresses("10.7.", 2600, 0));
  return f;
}

TEST(AddressExport, EveryAddressOfEveryRepositoryInOneDownload) {
  twtest::TempHome home;
  ScStandin sc(estate());
  sc.use_as_server();
  twtest::AppHarness app;

  auto res = app.get("/repos/addresses?format=csv");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked") << "written as it is read";
  EXPECT_EQ(res->get_header_value("Content-Disposition").rfind("attachment; filename=\"tallywick-addresses-", 0), 0u);

  std::vector<std::string> lines = tallywick::text::lines(res->body);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // One header line, then 40 and 2600 rows. Empty lines at the end were dropped above, so the
  // final line break cannot change the count.
  ASSERT_EQ(lines.size(), 1u + 40 + 2600);
  EXPECT_EQ(lines[0].rfind("ip,repository_id,repository,dns_name,netbios_name,mac_address,os,os_name,last_seen_utc", 0),
            0u);
  EXPECT_EQ(lines[1].rfind("10.3.0.0,3,Servers,h0.corp.example,", 0), 0u);
  EXPECT_NE(lines[1].find(",2026-01-01 00:00:00,"), std::string::npos);
  EXPECT_EQ(lines.back().rfind("10.7.10.99,7,Laptops,h2599.corp.example,", 0), 0u);

  // Read before the page requests below, because back() takes the newest record. Here count is the
  // number of repositories, and rows_fetched is 40 + 2600.
  json rec = twtest::audit_records(home).back();
  EXPECT_EQ(rec["action"], "export_addresses");
  EXPECT_EQ(rec["count"], 2);
  EXPECT_EQ(rec["rows_fetched"], 2640);
  EXPECT_EQ(rec["complete"], true);

  // The page form leads to the download; the overview links to it.
  auto page = app.get("/repos/addresses");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 302);
  EXPECT_EQ(page->get_header_value("Location"), "/repos/addresses?format=csv");
  auto overview = app.get("/repos");
  ASSERT_TRUE(overview);
  EXPECT_NE(overview->body.find("href=\"/repos/addresses?format=csv\""), std::string::npos);
}

TEST(AddressExport, AReadingThatFailsEndsTheDownloadShortAndIsRecorded) {
  twtest::TempHome home;
  ScStandin sc(estate());
  sc.fail_page(7, 2);
  sc.use_as_server();
  twtest::AppHarness app;

  // The download stops without its closing chunk: the client sees a broken
  // transfer, never a file that looks whole.
  auto res = app.get("/repos/addresses?format=csv");
  // The failure comes after rows have been sent, too late for an error status. The missing last
  // chunk makes the client's read fail, so the result itself is empty.
  EXPECT_FALSE(res) << "a download that stopped early must not arrive as complete";

  json rec = twtest::audit_records(home).back();
  EXPECT_EQ(rec["action"], "export_addresses");
  EXPECT_EQ(rec["complete"], false);
  // All 40 Servers rows and the 2000 Laptops rows read before the failing page.
  EXPECT_EQ(rec["rows_fetched"], 40 + 2000);
  EXPECT_NE(rec["error"].get<std::string>().find("500"), std::string::npos) << rec;
}

// The inner block ends the first home and harness before the second pair is made.
TEST(AddressExport, WithoutSettingsOrARepositoryListing) {
  {
    twtest::TempHome home;
    twtest::AppHarness app;
    auto res = app.get("/repos/addresses?format=csv");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/settings");
  }
  twtest::TempHome home;
  ScStandin sc(estate());
  // The listing is refused before a row is written, so here an error status can still be sent.
  sc.answer("GET", "/rest/repository", twtest::sc_status(403, "no"));
  sc.use_as_server();
  twtest::AppHarness app;
  auto res = app.get("/repos/addresses?format=csv");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_NE(res->body.find("The repositories could not be listed."), std::string::npos);
}

}  // namespace
