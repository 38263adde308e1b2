// Scan results page (duplicate groups shown, single and bulk deletion) and scan zones page.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "support/test_env.h"
#include "tallywick/json_text.h"
#include "tallywick/sc/client.h"
#include "tallywick/sc/creds.h"
#include "tallywick/scans/duplicate_groups.h"

namespace {

using nlohmann::json;
using tallywick::sc::ScanResultRow;
using tallywick::scans::DuplicateGroup;

// The count is derived from the ids, so an expected group cannot contradict itself. The order of
// the ids matters: json arrays compare element by element, and `groups_of` puts the kept run
// first.
json group(std::string key, long long newest, long long oldest, long long total_ips, std::vector<long long> ids) {
  return {{"scan_name", key},    {"count", static_cast<long long>(ids.size())},
          {"newest", newest},    {"oldest", oldest},
          {"total_ips", total_ips}, {"ids", ids}};
}

// The duplicate groups as the results page shows them: each group's figures and
// its result ids, the kept run first.
json groups_of(const json& ctx) {
  json out = json::array();
  for (const auto& v : ctx.value("group_views", json::array())) {
    std::vector<long long> ids{v["keep"]["id"].get<long long>()};
    // The older runs follow in the page's own order, which is not sorted here, so comparisons
    // through this function check that order too.
    for (const auto& r : v["older"]) ids.push_back(r["id"].get<long long>());
    out.push_back({{"scan_name", v["scan_name"]}, {"count", v["count"]},   {"newest", v["newest"]},
                   {"oldest", v["oldest"]},       {"total_ips", v["total_ips"]}, {"ids", ids}});
  }
  return out;
}

// Builds a result the way the server sends it, with ids, times and counts as text. The scan's name
// and the result's own name are separate: duplicates are grouped by the first, while the second
// defaults to "run" for each row and must not cause grouping.
json sc_row(long long id, const std::string& scan_name, long long finish, long long ips,
            const std::string& name = "run") {
  return {{"id", std::to_string(id)},
          {"name", name},
          {"description", ""},
          {"status", "Completed"},
          {"startTime", std::to_string(finish - 600)},
          {"finishTime", std::to_string(finish)},
          {"scannedIPs", std::to_string(ips)},
          {"repository", {{"id", "1"}, {"name", "Main"}}},
          {"owner", {{"id", "2"}, {"username", "secops"}}},
          {"scan", {{"id", "7"}, {"name", scan_name}}}};
}

class ScanPages : public ::testing::Test {
 protected:
  void use_fake() {
    tallywick::sc::creds::save(tallywick::sc::ScCreds{sc.url(), twtest::kSimAccessKey, twtest::kSimSecretKey, true, ""});
  }
  // Matches the action's exact name, so the "started" records written before a deletion are not
  // mixed with the closing ones. The log's order is kept, so `back()` gives the latest.
  std::vector<json> records(const std::string& action) const {
    std::vector<json> out;
    for (auto& r : twtest::audit_records(home))
      if (r.value("action", "") == action) out.push_back(r);
    return out;
  }
  // Posts and returns the redirect target (empty when the answer was no redirect).
  std::string post(const std::string& path, const httplib::Params& form) const {
    // Other outcomes than a redirect come back as text in angle brackets. Such text cannot equal
    // an expected address, and a failed comparison prints the status that was received.
    auto res = app.post_form(path, form);
    if (!res) return "<no answer>";
    if (res->status != 302) return "<status " + std::to_string(res->status) + ">";
    return res->get_header_value("Location");
  }
  // Collects the DELETE paths of the whole test so far, in order of arrival. Tests that post
  // several times have to skip the ones they have already checked.
  std::vector<std::string> deletes() const {
    std::vector<std::string> out;
    for (auto& r : sc.requests())
      if (r.method == "DELETE") out.push_back(r.path);
    return out;
  }
  // What the stand-in serves, changed by each test.
  void set_scan_results(json rows) {
    sc.change([&](twtest::ScFixture& f) { f.scan_results = std::move(rows); });
  }
  void set_zones(json zones) {
    sc.change([&](twtest::ScFixture& f) { f.zones = std::move(zones); });
  }
  // What each stored result holds, as the per-result query answers it.
  void set_addresses(std::map<long long, std::vector<std::string>> held) {
    // The map is captured by value because the handler is called on later requests, after this
    // function has returned. A second call with another map changes what the following readings
    // find.
    sc.answer("POST", "/rest/analysis", [held](const twtest::ScRequest& c) -> twtest::ScReply {
      // The id is sent as text. A query without `scanID` is looked up as 0 and, unless the map has
      // that id, gets the 404 below instead of an empty but valid reading.
      auto it = held.find(std::stoll(c.json_body.value("scanID", "0")));
      if (it == held.end()) return twtest::sc_status(404, R"({"error_code":147,"error_msg":"Scan Result not found"})");
      json rows = json::array();
      // The window is clipped to the addresses held, so a request for a large window on a short
      // list returns the whole list and a later window returns none, while `totalRecords` keeps
      // the full size.
      for (long long i = c.start_offset(); i < c.end_offset() && i < static_cast<long long>(it->second.size()); ++i)
        rows.push_back({{"ip", it->second[static_cast<std::size_t>(i)]}});
      return twtest::sc_ok({{"totalRecords", std::to_string(it->second.size())}, {"results", rows}});
    });
  }
  // One pattern covers the listings of both pages. It is limited to GET, so deletions are still
  // answered as before.
  void fail_listings() { sc.answer("GET", "/rest/(scanResult|zone)", twtest::sc_status(500, "listing broke")); }
  void refuse(long long id) {
    sc.answer("DELETE", "/rest/scanResult/" + std::to_string(id),
              twtest::sc_status(404, R"({"error_code":143,"error_msg":"Scan Result not found"})"));
  }

  twtest::TempHome home;
  twtest::ScStandin sc;
  twtest::AppHarness app;
};

// ---------------------------------------------------------------- the scan results page

TEST_F(ScanPages, ResultsPageListsNewestFirstWithGroupsAndAudit) {
  use_fake();
  // Server order on purpose: equal finish times (ids 4 and 2) must keep it.
  set_scan_results(json::array({sc_row(3, "Nightly", 1000, 10), sc_row(4, "Weekly", 3000, 40),
                                   sc_row(2, "Nightly", 3000, 20), sc_row(5, "", 2000, 5, ""),
                                   sc_row(1, "Nightly", 500, 30)}));
  // The older runs 3 and 1 alone hold b and c.
  set_addresses({{1, {"c"}}, {2, {"a"}}, {3, {"a", "b"}}, {4, {"w"}}, {5, {"x"}}});
  // Two readings of the clock around the request serve as bounds for the page's own `now_epoch`,
  // checked further down.
  long long before = tallywick::now_epoch();
  auto res = app.get("/scan-results");
  long long after = tallywick::now_epoch();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);

  json ctx = app.last_context("scan_results.html");
  ASSERT_TRUE(ctx.is_object());
  EXPECT_TRUE(ctx["error"].is_null());
  std::vector<long long> ids;
  for (auto& r : ctx["results"]) ids.push_back(r["id"]);
  // The finish times give 4 and 2 with 3000, then 5 with 2000, 3 with 1000 and 1 with 500. The
  // server sent 4 before 2, so a sort that is not stable, or that breaks ties by id, could reverse
  // the first two.
  EXPECT_EQ(ids, (std::vector<long long>{4, 2, 5, 3, 1}));
  EXPECT_EQ(ctx["results"][0]["owner"], "secops");
  // Nightly has three runs: 2 is the newest and is kept, 3 and 1 follow by age, and the addresses
  // add up to 20 + 10 + 30 = 60. Weekly has one run and forms no group, and neither does the run
  // with the empty scan name.
  EXPECT_EQ(groups_of(ctx), json::array({group("Nightly", 3000, 500, 60, {2, 3, 1})}));
  // The older runs hold a, b and c between them and the kept run holds a, so b and c are freed.
  // That is far from the 40 addresses their `scannedIPs` add up to, as the figure comes from the
  // addresses themselves.
  EXPECT_EQ(ctx["group_views"][0]["frees"], 2);  // Reclaim's figure for the same runs
  EXPECT_EQ(ctx["group_views"][0]["ticked"], true);
  EXPECT_GE(ctx["now_epoch"].get<long long>(), before);
  EXPECT_LE(ctx["now_epoch"].get<long long>(), after);
  EXPECT_TRUE(ctx["bulk_outcome"].is_null());

  auto recs = twtest::audit_records(home);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["action"], "scan_results_list");
  EXPECT_EQ(recs[0]["count"], 5);
  EXPECT_EQ(recs[0]["duplicate_groups"], 1);
  // The fixed size guards the record's form: an added field fails here even though the fields are
  // checked one by one.
  EXPECT_EQ(recs[0].size(), 4u);  // action, count, duplicate_groups, ts

  // Without script the group's form already holds the older runs, checked,
  // and the newest run unchecked; every form asks for the confirmation word.
  const std::string& html = res->body;
  EXPECT_NE(html.find(R"(name="ids" value="3" checked)"), std::string::npos);
  EXPECT_NE(html.find(R"(name="ids" value="1" checked)"), std::string::npos);
  // The newest run must not come ticked, because submitting the form untouched would then delete
  // the whole group. The next check confirms that its box does exist, so this one does not pass
  // merely because the box is missing.
  EXPECT_EQ(html.find(R"(name="ids" value="2" checked)"), std::string::npos);
  EXPECT_NE(html.find(R"(name="ids" value="2")"), std::string::npos);
  std::size_t forms = 0, confirms = 0;
  // Counts the occurrences by searching again from one character past the last hit. The same
  // method is used for the confirmation fields, so the two totals can be compared.
  for (auto p = html.find(R"(action="/scan-results/bulk-delete")"); p != std::string::npos;
       p = html.find(R"(action="/scan-results/bulk-delete")", p + 1))
    ++forms;
  for (auto p = html.find(R"(name="confirm")"); p != std::string::npos; p = html.find(R"(name="confirm")", p + 1))
    ++confirms;
  EXPECT_EQ(forms, 2u);  // one per duplicate group, one over the whole table
  EXPECT_EQ(confirms, forms);
  EXPECT_NE(html.find("cannot be undone"), std::string::npos);
  EXPECT_NE(html.find("frees up to 2"), std::string::npos);
}

// Older runs whose every address the newest run holds free nothing: none
// comes checked, and the page says why; a deletion from here is recorded with
// the counts before and after, as from Reclaim.
TEST_F(ScanPages, OlderRunsThatFreeNothingAreNotChecked) {
  use_fake();
  // Run 2 is newer and holds a and b, while run 1 holds a alone. Deleting run 1 would remove no
  // address from the count, so the group frees 0 although it is a duplicate.
  set_scan_results(json::array({sc_row(2, "Audit", 3000, 2), sc_row(1, "Audit", 1000, 1)}));
  set_addresses({{1, {"a"}}, {2, {"a", "b"}}});
  auto res = app.get("/scan-results");
  ASSERT_TRUE(res);
  json ctx = app.last_context("scan_results.html");
  EXPECT_EQ(ctx["group_views"][0]["frees_nothing"], true);
  EXPECT_EQ(ctx["group_views"][0]["ticked"], false);
  EXPECT_EQ(ctx["groups_freeing"], 0);
  EXPECT_EQ(res->body.find(" checked data-role"), std::string::npos);
  EXPECT_NE(res->body.find("id=\"groups-free-nothing\""), std::string::npos);
  EXPECT_NE(res->body.find("frees nothing"), std::string::npos);

  // When the per-result readings fail, nothing is checked either, and the page says so.
  set_addresses({});
  // With an empty map each per-result query gets a 404. The page can then no longer tell which
  // addresses are shared, so its figures are upper bounds and it leaves the choice of runs to the
  // user.
  res = app.get("/scan-results");
  ASSERT_TRUE(res);
  ctx = app.last_context("scan_results.html");
  EXPECT_EQ(ctx["plan_upper_bounds"], true);
  EXPECT_EQ(res->body.find(" checked data-role"), std::string::npos);
  EXPECT_NE(res->body.find("id=\"groups-upper-bounds\""), std::string::npos);

  // The unticked run can still be deleted when it is chosen by hand. This form also sends
  // `before`, here empty, which the other bulk tests leave out.
  EXPECT_EQ(post("/scan-results/bulk-delete", {{"confirm", "DELETE"}, {"ids", "1"}, {"before", ""}}),
            "/scan-results?bulk_ok=1&bulk_fail=0");
  auto recs = records("scan_result_bulk_delete");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["started_from"], "scan_results");
  // The bulk record that is compared in full further down has neither `counted_after` nor
  // `started_from`; its form carries no `before` field.
  EXPECT_TRUE(recs[0].contains("counted_after")) << recs[0];
}

TEST_F(ScanPages, ResultsPageShowsTheBulkOutcomeFromItsAddress) {
  use_fake();
  // `outcome` and `text` go together: where the outcome is null the text is a null pointer and
  // must not be searched for, which is why the loop branches on the outcome first.
  struct Case {
    const char* query;
    json outcome;  // null: nothing shown
    const char* text;
  };
  // Both numbers have to be present and readable for a message to appear. Zero and zero is a valid
  // outcome with its own wording, whereas "abc" or a missing `bulk_fail` shows nothing at all
  // instead of a guess.
  const std::vector<Case> cases = {
      {"?bulk_ok=3&bulk_fail=0", {{"ok", 3}, {"fail", 0}}, "3 scan result(s) deleted."},
      {"?bulk_ok=2&bulk_fail=1", {{"ok", 2}, {"fail", 1}}, "2 deleted, 1 failed."},
      {"?bulk_ok=0&bulk_fail=0", {{"ok", 0}, {"fail", 0}}, "nothing was deleted"},
      {"?bulk_ok=abc&bulk_fail=1", nullptr, nullptr},
      {"?bulk_ok=2", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto res = app.get(std::string("/scan-results") + c.query);
    ASSERT_TRUE(res) << c.query;
    json shown = app.last_context("scan_results.html")["bulk_outcome"];
    if (c.outcome.is_null()) {
      EXPECT_TRUE(shown.is_null()) << c.query;
      // A null context value alone would not rule out an empty message box, so the markup is
      // checked for the status element as well.
      EXPECT_EQ(res->body.find(R"(role="status")"), std::string::npos) << c.query;
    } else {
      EXPECT_EQ(shown["ok"], c.outcome["ok"]) << c.query;
      EXPECT_EQ(shown["fail"], c.outcome["fail"]) << c.query;
      EXPECT_NE(res->body.find(c.text), std::string::npos) << c.query;
    }
  }
}

TEST_F(ScanPages, ResultsPageShowsTheServerFailureAndWritesNoRecord) {
  use_fake();
  // Two runs of one scan would form a duplicate group. They are set up so that the empty results
  // and groups below can be put down to the failing listing and not to a lack of data.
  set_scan_results(json::array({sc_row(1, "a", 10, 1), sc_row(2, "a", 20, 1)}));
  fail_listings();
  auto res = app.get("/scan-results?bulk_ok=1&bulk_fail=0");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json ctx = app.last_context("scan_results.html");
  // The message quotes the request, so this text also pins the list of fields asked for. Adding a
  // field to the listing means changing it here too.
  EXPECT_EQ(ctx["error"], "HTTP 500 from scanResult?fields=id,name,description,status,startTime,finishTime,"
                          "scannedIPs,importStart,importFinish,repository,owner,scan: listing broke");
  EXPECT_EQ(ctx["results"], json::array());
  EXPECT_EQ(groups_of(ctx), json::array());
  // The time is supplied on the error page as well, as it is on a page with results.
  EXPECT_TRUE(ctx["now_epoch"].is_number_integer());
  EXPECT_NE(res->body.find("listing broke"), std::string::npos);
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

// ---------------------------------------------------------------- deletion

TEST_F(ScanPages, EveryConfirmationVariantButTheExactWordDoesNothing) {
  struct Variant {
    const char* what;
    // An optional value keeps a form without the field apart from one where the field is empty.
    // Both have to be refused, and they reach the application differently.
    std::optional<std::string> confirm;
  };
  const std::vector<Variant> variants = {{"lower case", "delete"},   {"leading space", " DELETE"},
                                         {"trailing space", "DELETE "}, {"missing", std::nullopt},
                                         {"empty", ""},             {"mixed case", "Delete"}};
  // The round without settings has to come first, because `use_fake` saves settings that last for
  // the rest of the test.
  for (bool with_settings : {false, true}) {
    if (with_settings) use_fake();
    for (const auto& v : variants) {
      // The form is a multimap, so `ids` can occur twice. The ids are valid, which leaves the
      // confirmation word as the sole reason for nothing being sent.
      httplib::Params form{{"ids", "1"}, {"ids", "2"}};
      if (v.confirm) form.emplace("confirm", *v.confirm);
      // The answer is the same with and without settings, so the word is checked before the
      // settings are. With the exact word and no settings the answer is `/settings`, as the next
      // test shows.
      EXPECT_EQ(post("/scan-results/bulk-delete", form), "/scan-results") << v.what << " settings=" << with_settings;
      EXPECT_EQ(post("/scan-results/delete/1", form), "/scan-results") << v.what << " settings=" << with_settings;
    }
  }
  EXPECT_TRUE(sc.requests().empty());
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

TEST_F(ScanPages, WithoutSettingsEveryRouteGoesToTheSettings) {
  // The confirmation and the id are both in order here, so the missing settings are what stops the
  // deletion.
  EXPECT_EQ(post("/scan-results/bulk-delete", {{"confirm", "DELETE"}, {"ids", "1"}}), "/settings");
  EXPECT_EQ(post("/scan-results/delete/1", {{"confirm", "DELETE"}}), "/settings");
  for (const char* path : {"/scan-results", "/scan-zones"}) {
    auto res = app.get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302) << path;
    EXPECT_EQ(res->get_header_value("Location"), "/settings") << path;
  }
  EXPECT_TRUE(sc.requests().empty());
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

// Each distinct positive id is sent once, in form order; a repeat or an id
// no result can have is refused before any request and counted as a failure.
TEST_F(ScanPages, BulkDeleteSendsEachDistinctPositiveIdOnceInFormOrder) {
  use_fake();
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    std::vector<std::string> sent;
    std::vector<long long> refused;
    std::vector<std::string> unreadable;  // recorded as sent and counted in the redirect, never sent
  };
  // Values fall into three classes. Whole numbers are read with surrounding blanks, a plus sign or
  // leading zeros allowed: " 7 " is 7 and "+8" is 8. Positive ids are sent the first time they
  // occur; in 4, 3, 4, 04 the last two are repeats of 4 and are refused, as are -1, 0 and -0. The
  // rest is unreadable, including 12345678901234567890, which exceeds a 64-bit signed integer.
  const std::vector<Case> cases = {
      {"valid and invalid values", {"5", "x", " 7 ", ""}, {"/rest/scanResult/5", "/rest/scanResult/7"}, {}, {"x", ""}},
      {"signs, fractions and hex", {"+8", "1.5", "0x10", "\t9\n"}, {"/rest/scanResult/8", "/rest/scanResult/9"}, {},
       {"1.5", "0x10"}},
      {"a number given three times is sent once", {"4", "3", "4", "04"},
       {"/rest/scanResult/4", "/rest/scanResult/3"}, {4, 4}, {}},
      {"ids that no result has", {"-1", "0", "6", "-0"}, {"/rest/scanResult/6"}, {-1, 0, 0}, {}},
      {"exponents, decimals and numbers beyond any id", {"abc", "1e3", "22.0", "", "12345678901234567890", "3"},
       {"/rest/scanResult/3"}, {}, {"abc", "1e3", "22.0", "", "12345678901234567890"}},
      {"no ids at all", {}, {}, {}, {}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    httplib::Params form{{"confirm", "DELETE"}};
    for (const auto& id : c.ids) form.emplace("ids", id);
    std::string ok = std::to_string(c.sent.size());
    std::string fail = std::to_string(c.refused.size());
    // Unreadable values have a part of their own in the address and are not added to the failures.
    // The part is left out altogether when there are none, not written as 0.
    std::string unread = c.unreadable.empty() ? "" : "&unreadable=" + std::to_string(c.unreadable.size());
    EXPECT_EQ(post("/scan-results/bulk-delete", form), "/scan-results?bulk_ok=" + ok + "&bulk_fail=" + fail + unread)
        << c.what;
    auto all = deletes();
    // Comparing the sequence, and not just the set, checks that the ids go out in form order and
    // that a refused or unreadable one causes no request.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()), c.sent) << c.what;
    seen = all.size();

    auto recs = records("scan_result_bulk_delete");
    ASSERT_FALSE(recs.empty()) << c.what;
    json last = recs.back();
    last.erase("ts");
    // Ties the record to the one written before the first DELETE.
    EXPECT_TRUE(last["deletion_id"].is_string()) << c.what;
    last.erase("deletion_id");
    // `requested` covers sent and refused ids but not unreadable ones. For 4, 3, 4, 04 it is 2 + 2
    // = 4; for 5, x, 7 and an empty value it is 2, with the other two listed under
    // `unreadable_ids`.
    json expected = {{"action", "scan_result_bulk_delete"},
                     {"requested", c.sent.size() + c.refused.size()},
                     {"deleted_ok", c.sent.size()},
                     {"deleted_fail", c.refused.size()}};
    // The optional lists are absent when they would be empty, so they are added to the expected
    // record case by case. Writing them as empty arrays would break the exact comparison at the
    // end.
    if (!c.refused.empty()) expected["refused_ids"] = c.refused;
    if (!c.unreadable.empty()) expected["unreadable_ids"] = c.unreadable;
    // Added: the ids sent, those that failed, and each with its scan and
    // repository (this server lists none, so they are null).
    if (!c.sent.empty()) {
      json ids = json::array(), named = json::array();
      // The ids are recovered from the expected paths, as the number after the last slash, so that
      // the record is checked against what was really sent and in the same order.
      for (const auto& path : c.sent) {
        long long id = std::stoll(path.substr(path.rfind('/') + 1));
        ids.push_back(id);
        named.push_back({{"id", id}, {"scan_name", nullptr}, {"repository", nullptr}});
      }
      expected["result_ids"] = ids;
      expected["failed_ids"] = json::array();
      expected["results"] = named;
    }
    EXPECT_EQ(last, expected) << c.what;
  }
}

TEST_F(ScanPages, BulkDeleteCountsAFailureAndGoesOn) {
  use_fake();
  // The refusal is placed in the middle on purpose: the DELETE for 3 shows that the run continues
  // past a failure.
  refuse(2);
  EXPECT_EQ(post("/scan-results/bulk-delete", {{"confirm", "DELETE"}, {"ids", "1"}, {"ids", "2"}, {"ids", "3"}}),
            "/scan-results?bulk_ok=2&bulk_fail=1");
  EXPECT_EQ(deletes(), (std::vector<std::string>{"/rest/scanResult/1", "/rest/scanResult/2", "/rest/scanResult/3"}));
  auto recs = records("scan_result_bulk_delete");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["requested"], 3);
  EXPECT_EQ(recs[0]["deleted_ok"], 2);
  EXPECT_EQ(recs[0]["deleted_fail"], 1);
  // A bulk deletion has no single error to state. The failure is expressed by `deleted_fail` and
  // by the id in `failed_ids`, while `result_ids` still names all three that were sent.
  EXPECT_FALSE(recs[0].contains("error"));
  EXPECT_EQ(recs[0]["result_ids"], json({1, 2, 3}));
  EXPECT_EQ(recs[0]["failed_ids"], json({2}));
}

TEST_F(ScanPages, BulkDeleteAgainstAnUnreachableServerCountsEveryFailure) {
  int dead = twtest::free_port();
  tallywick::sc::creds::save(
      tallywick::sc::ScCreds{"http://127.0.0.1:" + std::to_string(dead), "test-access", "test-secret", true, ""});
  // Both ids are counted as failures and the user still gets the normal redirect. Neither the
  // failed lookups nor the failed deletions keep the closing record from being written.
  EXPECT_EQ(post("/scan-results/bulk-delete", {{"confirm", "DELETE"}, {"ids", "1"}, {"ids", "2"}}),
            "/scan-results?bulk_ok=0&bulk_fail=2");
  auto recs = records("scan_result_bulk_delete");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["deleted_fail"], 2);
}

TEST_F(ScanPages, SingleDeleteRecordsSuccessAndRefusal) {
  use_fake();
  refuse(9);
  // The refused and the successful deletion lead to the same address, so the redirect says nothing
  // about the outcome. The audit record is where the two can be told apart.
  EXPECT_EQ(post("/scan-results/delete/9", {{"confirm", "DELETE"}}), "/scan-results");
  // Leading zeros are dropped before the request is built: the server is asked for 12, and the
  // record states 12 as a number.
  EXPECT_EQ(post("/scan-results/delete/0012", {{"confirm", "DELETE"}}), "/scan-results");
  EXPECT_EQ(deletes(), (std::vector<std::string>{"/rest/scanResult/9", "/rest/scanResult/12"}));

  auto recs = records("scan_result_delete");
  ASSERT_EQ(recs.size(), 2u);
  recs[0].erase("ts");
  recs[1].erase("ts");
  // The parts that both records share. The server lists neither id, so the scan and repository are
  // null; the deletion goes ahead all the same and the keys are still written.
  auto named = [](long long id) {
    return json{{"result_ids", {id}}, {"results", {{{"id", id}, {"scan_name", nullptr}, {"repository", nullptr}}}}};
  };
  json refused = {{"action", "scan_result_delete"},
                  {"result_id", 9},
                  {"result", "fail"},
                  {"error", R"(HTTP 404 from scanResult/9: {"error_code":143,"error_msg":"Scan Result not found"})"}};
  refused.update(named(9));
  json done = {{"action", "scan_result_delete"}, {"result_id", 12}, {"result", "ok"}};
  done.update(named(12));
  EXPECT_EQ(recs[0], refused);
  EXPECT_EQ(recs[1], done);
}

// Each deletion is on record before its DELETE leaves: the stand-in looks at
// the log at the moment the DELETE arrives, as a kill at that moment would leave it.
TEST_F(ScanPages, EveryDeletionIsOnRecordBeforeItsDeleteIsSent) {
  use_fake();
  set_scan_results(json::array({sc_row(21, "nightly", 2000, 40), sc_row(22, "nightly", 1000, 40)}));
  // The handler is called while the test waits for its answer, possibly on another thread, so
  // additions to the shared vector are made under a lock.
  std::mutex mu;
  std::vector<json> seen_at_delete;  // the newest "started" record when each DELETE arrived
  sc.answer("DELETE", "/rest/scanResult/[0-9]+", [&](const twtest::ScRequest&) {
    // Stays null if no "started" record exists at that moment, which is what the `is_object` check
    // below looks for. The log is read from oldest to newest and each match replaces the one
    // before, so the last match is kept.
    json newest;
    for (auto& r : twtest::audit_records(home)) {
      std::string action = r.value("action", "");
      if (action == "scan_result_delete_started" || action == "scan_result_bulk_delete_started") newest = r;
    }
    std::lock_guard<std::mutex> lk(mu);
    seen_at_delete.push_back(newest);
    return twtest::sc_status(200, R"({"error_code":0,"response":{}})");
  });

  EXPECT_EQ(post("/scan-results/delete/21", {{"confirm", "DELETE"}}), "/scan-results");
  ASSERT_EQ(seen_at_delete.size(), 1u);
  ASSERT_TRUE(seen_at_delete[0].is_object()) << "the single DELETE went out with nothing on record";
  EXPECT_EQ(seen_at_delete[0]["action"], "scan_result_delete_started");
  EXPECT_EQ(seen_at_delete[0]["result_id"], 21);
  // The scan and repository names come from the listing and are already in the record before the
  // DELETE. They could not be looked up afterwards, once the result is gone.
  EXPECT_EQ(seen_at_delete[0]["results"],
            json::array({{{"id", 21}, {"scan_name", "nightly"}, {"repository", "Main"}}}));
  auto closing = records("scan_result_delete");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0]["result"], "ok");

  EXPECT_EQ(post("/scan-results/bulk-delete", {{"confirm", "DELETE"}, {"ids", "22"}}),
            "/scan-results?bulk_ok=1&bulk_fail=0");
  ASSERT_EQ(seen_at_delete.size(), 2u);
  // The log now also holds the first deletion's records. Finding the bulk action here shows that
  // the second deletion wrote a "started" record of its own and did not rely on the earlier one.
  EXPECT_EQ(seen_at_delete[1]["action"], "scan_result_bulk_delete_started");
  EXPECT_EQ(seen_at_delete[1]["result_ids"], json::array({22}));
}

// Without its record no deletion goes: whatever stands in the log's way, the
// answer says nothing was deleted, why, and where the log is, and no DELETE leaves.
TEST_F(ScanPages, NoDeletionGoesWhenItsRecordCannotBeWritten) {
  use_fake();
  namespace fs = std::filesystem;
  const fs::path log = home.data_dir() / "audit.jsonl";
  struct Case {
    const char* what;
    std::function<void()> block;
    const char* why;  // part of the reason shown
  };
  const std::vector<Case> cases = {
      {"a symbolic link in the log's place",
       [&] { fs::create_symlink(home.path() / "elsewhere.jsonl", log); }, "symbolic link"},
      {"a directory in the log's place", [&] { fs::create_directory(log); }, "directory"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case put in the way. For a symbolic link this removes the link and
    // not its target, and a path that does not exist is no error, so the first pass works too.
    fs::remove_all(log);
    c.block();
    // Both routes get the same form against the same obstacle, so the single and the bulk deletion
    // are held to the same rule.
    for (const std::string& path : {std::string("/scan-results/delete/21"), std::string("/scan-results/bulk-delete")}) {
      httplib::Params form{{"confirm", "DELETE"}, {"ids", "21"}, {"ids", "22"}};
      auto res = app.post_form(path, form);
      ASSERT_TRUE(res) << c.what << " " << path;
      // A 503 and not the usual redirect: the redirect after a single deletion looks the same for
      // success and failure, so it could not tell the user that nothing was done.
      EXPECT_EQ(res->status, 503) << c.what << " " << path;
      EXPECT_NE(res->body.find("Nothing was deleted"), std::string::npos) << c.what;
      EXPECT_NE(res->body.find(c.why), std::string::npos) << c.what << "\n" << res->body;
      EXPECT_NE(res->body.find(log.string()), std::string::npos) << "the page names the log: " << c.what;
    }
    EXPECT_TRUE(deletes().empty()) << c.what;
  }
  fs::remove_all(log);
  // The counterpart to the cases above: with the obstacle removed the same request goes through,
  // so it was the log that had stopped it.
  EXPECT_EQ(post("/scan-results/delete/21", {{"confirm", "DELETE"}}), "/scan-results") << "a writable log lets it go";
  EXPECT_EQ(deletes(), std::vector<std::string>{"/rest/scanResult/21"});
}

TEST_F(ScanPages, ASingleDeleteOfAnIdNoResultCanHaveSendsNothing) {
  use_fake();
  // Both spellings are read as the number 0, which is why the message names 0 in either case.
  for (const char* path : {"/scan-results/delete/0", "/scan-results/delete/000"}) {
    auto res = app.post_form(path, {{"confirm", "DELETE"}});
    ASSERT_TRUE(res) << path;
    // Confirmation and settings are in order, so the id is what is refused. The single route says
    // so with a 400, while the bulk route counts such an id as a failure and redirects.
    EXPECT_EQ(res->status, 400) << path;
    EXPECT_NE(res->body.find("No scan result has the id 0"), std::string::npos) << path;
  }
  EXPECT_EQ(sc.request_count(), 0u);
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

// ---------------------------------------------------------------- the scan zones page

TEST_F(ScanPages, ZonesPageListsZonesWithScannersAndRanges) {
  use_fake();
  // The first zone mixes three forms of scanner: an object with a name, a bare string and an
  // object without a name. The second zone has an empty range text and no scanners, to cover the
  // empty cases.
  set_zones(json::array(
      {{{"id", "3"},
        {"name", "HQ <core>"},
        {"description", "Head office"},
        {"ipList", "10.0.0.0/16; 10.1.0.0/16"},
        {"scanners", json::array({{{"id", "1"}, {"name", "scanner-a"}}, "bare", {{"id", "2"}}})}},
       {{"id", "4"}, {"name", "Lab"}, {"description", ""}, {"ipList", ""}, {"scanners", json::array()}}}));
  auto res = app.get("/scan-zones");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json ctx = app.last_context("scan_zones.html");
  EXPECT_TRUE(ctx["error"].is_null());
  ASSERT_EQ(ctx["zone_views"].size(), 2u);
  EXPECT_EQ(ctx["zone_views"][0]["id"], 3);
  // The bare string and the nameless object are left out without an error, so one odd entry does
  // not cost the whole zone.
  EXPECT_EQ(ctx["zone_views"][0]["scanners"], json::array({"scanner-a"}));
  // The range text is split at the semicolon and the blank after it is removed. An empty text
  // gives no ranges at all, as the second zone shows, and not one empty range.
  EXPECT_EQ(ctx["zone_views"][0]["ranges"], json::array({"10.0.0.0/16", "10.1.0.0/16"}));
  EXPECT_EQ(ctx["zone_views"][1]["ranges"], json::array());

  const std::string& html = res->body;
  EXPECT_NE(html.find("HQ &lt;core&gt;"), std::string::npos);
  EXPECT_EQ(html.find("HQ <core>"), std::string::npos);
  EXPECT_NE(html.find(R"(<li class="chip">scanner-a</li>)"), std::string::npos);
  // The ranges in the server's order, each with the addresses it covers.
  auto first = html.find(R"(<td class="mono">10.0.0.0/16</td>)");
  auto second = html.find(R"(<td class="mono">10.1.0.0/16</td>)");
  // Both positions have to be valid before they are compared: a missing text gives `npos`, the
  // largest value, and could make the order check pass by accident.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // A /16 leaves 16 bits for the host part, so it covers 2^16 = 65,536 addresses, shown with a
  // thousands separator.
  EXPECT_NE(html.find("65,536"), std::string::npos);
  EXPECT_NE(html.find("No address ranges."), std::string::npos);

  auto recs = twtest::audit_records(home);
  ASSERT_EQ(recs.size(), 1u);
  recs[0].erase("ts");
  EXPECT_EQ(recs[0], (json{{"action", "scan_zones"}, {"count", 2}}));
}

TEST_F(ScanPages, ZonesPageShowsTheServerFailure) {
  use_fake();
  fail_listings();
  auto res = app.get("/scan-zones");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json ctx = app.last_context("scan_zones.html");
  // The quoted request pins the fields the zone listing asks for, as the corresponding check does
  // for the results page.
  EXPECT_EQ(ctx["error"], "HTTP 500 from zone?fields=id,name,description,ipList,scanners: listing broke");
  EXPECT_EQ(ctx.value("zone_views", json::array()), json::array());
  EXPECT_TRUE(twtest::audit_records(home).empty());
}

// ---------------------------------------------------------------- against a whole estate

// What the server counts now, read from its fixture.
long long counted_by_server(const twtest::ScStandin& sc) { return twtest::counted_ips(sc.fixture()); }

TEST(ScanPagesSimulator, DeletingOlderRunsLowersTheCountedIpsOnRepositoryAndLicensePages) {
  twtest::TempHome home;
  twtest::ScStandin sc(twtest::ScFixture::estate({.repos = 3, .hosts = 400}));
  twtest::AppHarness app;
  sc.use_as_server();

  // The lambda returns a value, so it has to use EXPECT: gtest's ASSERT macros need a function
  // that returns void. The -1 stands for a page that could not be read and cannot equal a real
  // count.
  auto repos_total = [&] {
    auto res = app.get("/repos");
    EXPECT_TRUE(res && res->status == 200);
    json ctx = app.last_context("repos.html");
    EXPECT_TRUE(ctx.is_object() && ctx["error"].is_null());
    return ctx.is_object() ? ctx.value("total_actual", -1LL) : -1LL;
  };
  // Reads the license page's figure for the same addresses. Comparing it with the repository page
  // and with the server shows whether the two pages agree before and after the deletion.
  auto license_total = [&] {
    auto res = app.get("/license");
    EXPECT_TRUE(res && res->status == 200);
    json ctx = app.last_context("license.html");
    EXPECT_TRUE(ctx.is_object() && ctx["error"].is_null());
    return ctx.is_object() ? ctx.value("repo_count_sc", -1LL) : -1LL;
  };
  long long repos_before = repos_total();
  long long server_before = counted_by_server(sc);
  // Makes sure that page and server agree beforehand, so that a difference after the deletion can
  // be put down to the deletion.
  EXPECT_EQ(repos_before, server_before);
  EXPECT_EQ(license_total(), server_before);

  ASSERT_TRUE(app.get("/scan-results"));
  json page = app.last_context("scan_results.html");
  ASSERT_TRUE(page["error"].is_null());
  ASSERT_FALSE(groups_of(page).empty());
  // A copy, because `page` is replaced by a new reading further down while the group's name is
  // still needed for comparison.
  json first = groups_of(page)[0];
  std::vector<long long> ids = first["ids"];
  // A group needs a kept run and at least one older one. Without this the form would carry no ids,
  // and the check for a lower count would fail for an unrelated reason.
  ASSERT_GE(ids.size(), 2u);
  httplib::Params form{{"confirm", "DELETE"}};
  // Starts at 1 because index 0 is the newest run, which is to remain. A group of three ids
  // therefore sends two, matching the `ids.size() - 1` expected in the redirect.
  for (std::size_t i = 1; i < ids.size(); ++i) form.emplace("ids", std::to_string(ids[i]));

  auto res = app.post_form("/scan-results/bulk-delete", form);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"),
            "/scan-results?bulk_ok=" + std::to_string(ids.size() - 1) + "&bulk_fail=0");

  long long repos_after = repos_total();
  // The drop is strict, so at least one address has to be held by the deleted runs alone.
  // Addresses that the kept run also holds stay in the count.
  EXPECT_LT(repos_after, repos_before);
  EXPECT_EQ(repos_after, counted_by_server(sc));
  EXPECT_EQ(license_total(), repos_after);

  // The scan is no longer duplicated; its newest run is still listed.
  ASSERT_TRUE(app.get("/scan-results"));
  page = app.last_context("scan_results.html");
  // Compares names and not the number of groups, as the estate may hold other duplicates which
  // this deletion leaves alone.
  for (const auto& g : groups_of(page)) EXPECT_NE(g["scan_name"], first["scan_name"]);
  std::set<long long> listed;
  for (const auto& r : page["results"]) listed.insert(r["id"].get<long long>());
  EXPECT_TRUE(listed.count(ids[0]));
  // Checks the deleted ids one by one, so that the group's disappearance is shown to come from the
  // runs being gone and not from a change in how the page groups them.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_FALSE(listed.count(ids[i])) << ids[i];
}

}  // namespace
