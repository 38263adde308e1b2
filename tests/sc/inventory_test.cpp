// Repository listing, the true IP count and the lazy, paged IP enumeration.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "tallywick/sc/page_fetcher.h"

#include "support/sc_standin.h"

namespace {

using namespace twtest;
using tallywick::sc::IpRow;
using tallywick::sc::ScError;
using tallywick::sc::ScReplyError;
using tallywick::sc::TenableScClient;

const std::string kRepoTarget = "/rest/repository?fields=id,name,description,type,ipCount,lastSyncTime";

// Pulls until next() gives an empty optional. An exception from next() passes straight through and
// the rows gathered so far are lost, so the failure tests count rows in their own loops. With an
// always_full server only the sequence's own cap brings this to an end.
std::vector<IpRow> drain(tallywick::sc::IpRowSequence& seq) {
  std::vector<IpRow> rows;
  while (auto r = seq.next()) rows.push_back(*r);
  return rows;
}

// A sumip analysis endpoint over `total` addresses. Pages listed in
// `failing_pages` (0-based) answer 500; `bad_row` puts one non-object element
// into every page; `always_full` answers every window with a full page.
struct SumipOptions {
  long long total = 0;
  std::optional<long long> stated;  // what totalRecords says, when not `total`
  // When false, the totalRecords key is left out of the reply altogether, not sent as null or 0.
  bool states_total = true;
  // The row count then ignores `total`, though `total` is still what totalRecords reports unless
  // `stated` is set. With total = 0 the server says "0" and yet fills each page.
  bool always_full = false;
  bool bad_row = false;
  std::vector<int> failing_pages = {};
  // This page answers 200 with a response of the wrong shape. Page numbers start at 0, so -1
  // matches none.
  int malformed_page = -1;
};

// The options are captured by value, so a temporary can be passed in. The handler keeps nothing
// between calls: a reply depends only on the options and the window in the request, so asking for
// the same window again gives the same page, in whatever order the requests come.
ScStandin::Handler sumip(SumipOptions o) {
  return [o](const httplib::Request& req, httplib::Response& res) {
    auto body = ordered_json::parse(req.body);
    long long start = body["query"]["startOffset"].get<long long>();
    long long end = body["query"]["endOffset"].get<long long>();
    // The page number follows from the window: 2000 to 3000 gives 2000 / 1000 = 2, and 3 to 6
    // gives 3 / 3 = 1. The lower bound of 1 keeps an empty window from dividing by zero.
    int page = static_cast<int>(start / std::max(1LL, end - start));
    for (int f : o.failing_pages) {
      if (f == page) {
        res.status = 500;
        res.set_content("boom", "text/plain");
        return;
      }
    }
    // The array must hold an element: an empty array as the response counts as the end of the
    // list, not as a failure (see EmptyOrOddResponsesEndIt).
    if (page == o.malformed_page) return send_json(res, envelope(ordered_json::array({1})));
    ordered_json rows = ordered_json::array();
    // With total 2500 the window 2000 to 3000 stops at 2500 and gives 500 rows. A window starting
    // at or past the total runs the loop zero times and gives an empty results array.
    long long stop = o.always_full ? end : std::min(end, o.total);
    for (long long i = start; i < stop; ++i) {
      // The bad element takes the place of the first row, so a 1000-row window still carries 1000
      // elements, of which 999 are usable.
      if (o.bad_row && i == start) {
        rows.push_back("not a row");
        continue;
      }
      // The address encodes the row's index, which lets tests spot lost, repeated or reordered
      // rows: row 1000 is 1000 / 256 = 3 and 1000 % 256 = 232, so 10.0.3.232. The run time falls
      // as the index rises, in line with the descending sort the client asks for.
      rows.push_back({{"ip", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
                      {"lastUnauthRun", std::to_string(100000 - i)}});
    }
    ordered_json response = ordered_json::object();
    if (o.states_total) response["totalRecords"] = std::to_string(o.stated.value_or(o.total));
    response["returnedRecords"] = rows.size();
    response["results"] = rows;
    send_json(res, envelope(response));
  };
}

// Start and end offsets of the recorded requests, in recorded order. Each body has to be an
// analysis query; a request without a JSON body, such as the repository listing, would make the
// parse throw.
std::vector<std::pair<long long, long long>> windows(const ScStandin& srv) {
  std::vector<std::pair<long long, long long>> out;
  for (const auto& r : srv.requests()) {
    auto q = ordered_json::parse(r.body)["query"];
    out.emplace_back(q["startOffset"].get<long long>(), q["endOffset"].get<long long>());
  }
  return out;
}

using Windows = std::vector<std::pair<long long, long long>>;

// The rows mix strings, integers, a float, a boolean, nulls and absent keys, because each field
// has its own rule for them. An id may be "12", 3, 4.0 or true (read as 1), while an ipCount that
// is not a number becomes 0 and does not fail the row.
TEST(Repositories, ConvertsEachRow) {
  ScStandin srv(fixed(200, R"({"response":[
    {"id":"12","name":"Main","description":"HQ","type":"Local","ipCount":"250","lastSyncTime":"0"},
    {"id":3,"name":null,"type":"remote","ipCount":"abc","lastSyncTime":0},
    {"id":4.0,"ipCount":null,"lastSyncTime":"1700000000","type":"LOCAL"},
    {"id":true,"ipCount":"","type":""}
  ]})"));
  TenableScClient client(srv.creds());
  auto repos = client.list_repositories();
  ASSERT_EQ(srv.requests().at(0).target, kRepoTarget);
  ASSERT_EQ(repos.size(), 4u);
  EXPECT_EQ(repos[0].id, 12);
  EXPECT_EQ(repos[0].name, "Main");
  EXPECT_EQ(repos[0].description, "HQ");
  EXPECT_EQ(repos[0].ip_count, 250);
  // The string "0" is kept as text, while the number 0 in the next row becomes an empty string.
  EXPECT_EQ(repos[0].last_sync, "0");
  EXPECT_TRUE(repos[0].is_local());
  EXPECT_EQ(repos[1].id, 3);
  EXPECT_EQ(repos[1].name, "None");  // present null is the null word
  EXPECT_EQ(repos[1].description, "");
  EXPECT_EQ(repos[1].ip_count, 0);
  EXPECT_EQ(repos[1].last_sync, "");
  EXPECT_FALSE(repos[1].is_local());
  EXPECT_EQ(repos[2].id, 4);
  EXPECT_EQ(repos[2].name, "");
  EXPECT_EQ(repos[2].ip_count, 0);
  EXPECT_EQ(repos[2].last_sync, "1700000000");
  // "LOCAL" counts as well as "Local", so the type is compared without regard to case.
  EXPECT_TRUE(repos[2].is_local());
  EXPECT_EQ(repos[3].id, 1);
  EXPECT_EQ(repos[3].ip_count, 0);
  EXPECT_FALSE(repos[3].is_local());
}

// An empty array, null, a missing key and false all mean an empty list. Other wrong shapes throw,
// as the next test shows.
TEST(Repositories, NoRepositories) {
  for (const char* reply : {R"({"response":[]})", R"({"response":null})", R"({})", R"({"response":false})"}) {
    ScStandin srv(fixed(200, reply));
    TenableScClient client(srv.creds());
    EXPECT_TRUE(client.list_repositories().empty()) << reply;
  }
}

// One row without a usable id fails the whole call, even when good rows come before it, so a
// caller never gets a partial listing. This is stricter than the IP enumeration, which skips
// elements that are not objects.
TEST(Repositories, MalformedRepliesFailWholeListing) {
  for (const char* reply : {
           R"({"response":[{"id":1,"name":"a"},{"name":"no id"}]})",
           R"({"response":[{"id":1},{"id":"x"}]})",
           R"({"response":[{"id":null}]})",
           R"({"response":[{"id":""}]})",
           R"({"response":[{"id":[1]}]})",
           R"({"response":[{"id":1},"text"]})",
           R"({"response":{"id":1}})",
           R"({"response":"repos"})",
           R"([{"id":1}])",
       }) {
    ScStandin srv(fixed(200, reply));
    TenableScClient client(srv.creds());
    EXPECT_THROW(client.list_repositories(), ScReplyError) << reply;
  }
}

// The reply holds one row but states 900, so the result can only have come from totalRecords and
// not from counting rows.
TEST(Count, SendsOneRowWindowAndReadsTotal) {
  ScStandin srv(fixed(200, R"({"response":{"totalRecords":"900","results":[{"ip":"10.0.0.1"}]}})"));
  TenableScClient client(srv.creds());
  EXPECT_EQ(client.count_ips_in_repo(7), 900);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/rest/analysis");
  // An exact text match, so key order matters too. The repository id goes out as a string, and
  // there are no sort keys, unlike the page request of the enumeration.
  EXPECT_EQ(reqs[0].body,
            R"({"type":"vuln","sourceType":"cumulative","query":{"tool":"sumip","type":"vuln",)"
            R"("startOffset":0,"endOffset":1,"filters":[{"id":"repository","filterName":"repository",)"
            R"("operator":"=","type":"vuln","isPredefined":true,"value":[{"id":"7"}]}]}})");
}

// A count the reply does not state is a failed count, never 0: a sum over it
// would look whole.
TEST(Count, MissingTotalsAndWrongShapesFail) {
  struct Case {
    const char* reply;
    long long want;
  };
  // A total may be a number, a string or a string with spaces around it. A stated "0" is a valid
  // count and must stay distinct from a total that is absent.
  for (const Case& c : {Case{R"({"response":{"totalRecords":1234}})", 1234}, Case{R"({"response":{"totalRecords":"0"}})", 0},
                        Case{R"({"response":{"totalRecords":" 77 "}})", 77}}) {
    ScStandin srv(fixed(200, c.reply));
    TenableScClient client(srv.creds());
    EXPECT_EQ(client.count_ips_in_repo(1), c.want) << c.reply;
  }
  // In the last reply returnedRecords is present beside a null total, which shows that it is not
  // used as a fallback.
  for (const char* reply : {R"({"response":[1]})", R"({"response":"x"})", "[]", "5", R"({"response":{}})",
                            R"({"response":null})", R"({})", R"({"response":{"totalRecords":"many"}})",
                            R"({"response":{"totalRecords":null,"returnedRecords":1}})"}) {
    ScStandin srv(fixed(200, reply));
    TenableScClient client(srv.creds());
    EXPECT_THROW(client.count_ips_in_repo(1), ScReplyError) << reply;
  }
}

// Only a page with fewer elements than its window ends the listing. With 2000 rows the second page
// is full, so a third, empty one is requested even though the server has already stated the total.
// With 999 or 0 rows the first page is short and is the only one.
TEST(Enumeration, PagesThroughWindowsUntilAShortPage) {
  struct Case {
    long long total;
    Windows want;
  };
  const Case cases[] = {
      {2500, {{0, 1000}, {1000, 2000}, {2000, 3000}}},
      {2000, {{0, 1000}, {1000, 2000}, {2000, 3000}}},
      {999, {{0, 1000}}},
      {0, {{0, 1000}}},
  };
  for (const auto& c : cases) {
    ScStandin srv(sumip({.total = c.total}));
    TenableScClient client(srv.creds());
    auto seq = client.list_ips_in_repo(12, 1000, 5000);
    auto rows = drain(seq);
    EXPECT_EQ(static_cast<long long>(rows.size()), c.total);
    EXPECT_EQ(windows(srv), c.want) << c.total;
    if (!rows.empty()) {
      EXPECT_EQ(rows.front().ip, "10.0.0.0");
      EXPECT_EQ(rows.back().repository_id, 12);
    }
  }
}

TEST(Enumeration, PageRequestBodyIsExact) {
  ScStandin srv(sumip({.total = 1}));
  TenableScClient client(srv.creds());
  // Called without page size and cap, so the endOffset of 1000 below also pins the default page
  // size.
  auto seq = client.list_ips_in_repo(12);
  drain(seq);
  ASSERT_EQ(srv.request_count(), 1u);
  EXPECT_EQ(srv.requests()[0].body,
            R"({"type":"vuln","sourceType":"cumulative","sortField":"lastUnauthRun","sortDir":"DESC",)"
            R"("query":{"tool":"sumip","type":"vuln","startOffset":0,"endOffset":1000,"filters":[)"
            R"({"id":"repository","filterName":"repository","operator":"=","type":"vuln",)"
            R"("isPredefined":true,"value":[{"id":"12"}]}]}})");
}

// The cap is compared with the rows handed out so far before another page is requested; it never
// cuts a page short.
TEST(Enumeration, CapIsCheckedOnlyBetweenPages) {
  {
    ScStandin srv(sumip({.total = 0, .always_full = true}));
    TenableScClient client(srv.creds());
    auto seq = client.list_ips_in_repo(1, 1000, 5000);
    EXPECT_EQ(drain(seq).size(), 5000u);
    EXPECT_EQ(srv.request_count(), 5u);
  }
  {
    // A page is handed over whole even when it passes the cap.
    ScStandin srv(sumip({.total = 0, .always_full = true}));
    TenableScClient client(srv.creds());
    auto seq = client.list_ips_in_repo(1, 3, 5);
    // After the first page 3 rows are below the cap of 5, so a second page is requested; 6 rows
    // then pass it and the sequence ends.
    EXPECT_EQ(drain(seq).size(), 6u);
    EXPECT_EQ(windows(srv), (Windows{{0, 3}, {3, 6}}));
  }
  {
    // Skipped rows are not counted, so a sixth page is asked for.
    ScStandin srv(sumip({.total = 0, .always_full = true, .bad_row = true}));
    TenableScClient client(srv.creds());
    auto seq = client.list_ips_in_repo(1, 1000, 5000);
    // Five pages give 5 * 999 = 4995 rows, still under 5000, and the sixth brings it to 5994.
    EXPECT_EQ(drain(seq).size(), 6u * 999u);
    EXPECT_EQ(srv.request_count(), 6u);
  }
  {
    ScStandin srv(sumip({.total = 10}));
    TenableScClient client(srv.creds());
    // A cap of 0 is already met before the first page, so nothing is sent.
    auto seq = client.list_ips_in_repo(1, 1000, 0);
    EXPECT_FALSE(seq.next());
    EXPECT_EQ(srv.request_count(), 0u);
  }
}

TEST(Enumeration, RequestsPagesOnlyAsRowsAreAskedFor) {
  ScStandin srv(sumip({.total = 2500}));
  TenableScClient client(srv.creds());
  {
    auto seq = client.list_ips_in_repo(1, 1000, 5000);
    EXPECT_EQ(srv.request_count(), 0u);
    ASSERT_TRUE(seq.next());
    EXPECT_EQ(srv.request_count(), 1u);
    // Starts at 1 because the first row was taken above. This uses up the rest of page one, and
    // only the next() after it may cause the second request.
    for (int i = 1; i < 1000; ++i) ASSERT_TRUE(seq.next());
    EXPECT_EQ(srv.request_count(), 1u);
    auto row = seq.next();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ip, "10.0.3.232");  // row 1000
    EXPECT_EQ(srv.request_count(), 2u);
  }
  // The consumer stopped: nothing more was asked.
  EXPECT_EQ(srv.request_count(), 2u);
}

// Read page by page or ahead alike: the failure comes after the rows before
// it, with its own error, and nothing is asked for after it.
TEST(Enumeration, FailureArrivesAfterEarlierPagesAndEndsTheSequence) {
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead" : "page by page");
    ScStandin srv(sumip({.total = 5000, .failing_pages = {2}}));
    TenableScClient client(srv.creds());
    // Declared before the sequence, so it is destroyed after it; the other read-ahead tests keep
    // the same order.
    tallywick::sc::PageFetcher fetcher(client);
    auto seq = client.list_ips_in_repo(1, 1000, 5000);
    if (ahead) seq.read_ahead(fetcher);
    std::size_t received = 0;
    std::string error;
    try {
      while (seq.next()) ++received;
    } catch (const ScError& e) {
      error = e.what();
    }
    EXPECT_EQ(received, 2000u);
    EXPECT_EQ(error, "HTTP 500 from analysis: boom");
    // The error is thrown once. Later calls report a plain end and do not retry the failed page.
    EXPECT_FALSE(seq.next());
    EXPECT_FALSE(seq.next());
    // Holds for both modes: even with read-ahead, the window 3000 to 4000 is not requested once
    // page 2 has failed.
    EXPECT_EQ(windows(srv), (Windows{{0, 1000}, {1000, 2000}, {2000, 3000}}));
  }
}

// Pages asked for ahead give what a reader asking page by page gets: the same
// rows and the same windows, whatever the stated total says. A stated total
// beyond the rows may cost the pages already asked for past the short one.
TEST(ReadAhead, SameRowsAndWindowsAsPageByPage) {
  // Each case runs against two servers with the same options, one read page by page as the
  // reference and one read ahead. An extra_at_most of 0 demands identical windows; only a total
  // stated too high allows more.
  struct Case {
    const char* name;
    SumipOptions server;
    long long max_records;
    std::size_t extra_at_most;  // windows past the page-by-page ones
  };
  const Case cases[] = {
      {"empty", {.total = 0}, 5000, 0},
      {"one short page", {.total = 999}, 5000, 0},
      {"one full page, then an empty one", {.total = 1000}, 5000, 0},
      {"short last page", {.total = 2500}, 5000, 0},
      {"full last page, then an empty one", {.total = 4000}, 5000, 0},
      {"cut by the cap", {.total = 5000}, 2500, 0},
      {"no stated total", {.total = 3500, .states_total = false}, 5000, 0},
      {"stated total below the rows", {.total = 3500, .stated = 1500}, 5000, 0},
      {"stated total beyond the rows", {.total = 2500, .stated = 9000}, 20000, 2},
      {"rows that are not objects", {.total = 0, .always_full = true, .bad_row = true}, 5000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScStandin by_page(sumip(c.server));
    TenableScClient page_client(by_page.creds());
    auto plain = page_client.list_ips_in_repo(3, 1000, c.max_records);
    const std::vector<IpRow> want = drain(plain);

    for (bool compressed : {true, false}) {
      SCOPED_TRACE(compressed ? "gzip" : "whole replies");
      ScStandin ahead_srv(sumip(c.server));
      if (!compressed) ahead_srv.ignore_accept_encoding();
      TenableScClient client(ahead_srv.creds());
      tallywick::sc::PageFetcher fetcher(client);
      std::vector<IpRow> got;
      {
        // The inner scope ends the sequence before the recorded windows are compared.
        auto seq = client.list_ips_in_repo(3, 1000, c.max_records);
        seq.read_ahead(fetcher);
        got = drain(seq);
      }
      // Must stop the test on a mismatch, since the loop below indexes both vectors by the same i.
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].ip, want[i].ip) << "row " << i;
      const Windows asked = windows(ahead_srv), plain_windows = windows(by_page);
      // Guards the two lines below: with fewer requests than the reference, the iterator range
      // would run past the end and the unsigned subtraction would wrap round.
      ASSERT_GE(asked.size(), plain_windows.size());
      // The reference windows must come first and in the same order, so any extra ones can only be
      // at the tail.
      EXPECT_EQ(Windows(asked.begin(), asked.begin() + static_cast<long>(plain_windows.size())), plain_windows);
      EXPECT_LE(asked.size() - plain_windows.size(), c.extra_at_most);
    }
  }
}

// The point of it: the next page is on its way while the one before is read.
TEST(ReadAhead, NextPagesAreAskedForWhileAPageIsRead) {
  ScStandin srv(sumip({.total = 5000}));
  TenableScClient client(srv.creds());
  tallywick::sc::PageFetcher fetcher(client);
  auto seq = client.list_ips_in_repo(1, 1000, 5000);
  seq.read_ahead(fetcher);
  // This single call is all the reader does; the second and third requests have to go out without
  // another next(). They may arrive a little later, hence the wait and not an immediate count.
  ASSERT_TRUE(seq.next());
  // Still within the first page: pages two and three are asked for all the same.
  ASSERT_TRUE(srv.wait_for_requests(3));
  EXPECT_EQ(windows(srv), (Windows{{0, 1000}, {1000, 2000}, {2000, 3000}}));
  std::size_t rows = 1;
  while (seq.next()) ++rows;
  EXPECT_EQ(rows, 5000u);
  // Five pages of 1000 reach the cap of 5000, so reading ahead must not send a sixth request.
  EXPECT_EQ(srv.request_count(), 5u);
}

// A page in an encoding only libcurl decodes (here brotli, which no one
// asked for) is asked for again and read as before; the rest go page by page.
TEST(ReadAhead, PagesOnlyLibcurlDecodesAreAskedForAgain) {
  ScStandin srv;
  srv.answer_raw("POST", "/rest/analysis", [](const httplib::Request& req, httplib::Response& res) {
    httplib::Response plain;
    // The usual handler is called directly to build the page, and its body is then compressed, so
    // the rows match those of the other tests.
    sumip({.total = 3500})(req, plain);
    std::string packed;
    httplib::detail::brotli_compressor br;
    // The `true` marks this as the last piece of input, so one call yields the complete stream. A
    // failed ASSERT here leaves only the handler, not the test body.
    ASSERT_TRUE(br.compress(plain.body.data(), plain.body.size(), true, [&](const char* d, std::size_t n) {
      packed.append(d, n);
      return true;
    }));
    res.set_content(packed, "application/json;charset=UTF-8");
    res.set_header("Content-Encoding", "br");
  });
  TenableScClient client(srv.creds());
  tallywick::sc::PageFetcher fetcher(client);
  auto seq = client.list_ips_in_repo(1, 1000, 5000);
  seq.read_ahead(fetcher);
  std::vector<IpRow> rows = drain(seq);
  ASSERT_EQ(rows.size(), 3500u);
  // Row 3499: 3499 / 256 = 13 and 3499 % 256 = 171.
  EXPECT_EQ(rows.back().ip, "10.0.13.171");
  const Windows asked = windows(srv);
  const Windows by_page = {{0, 1000}, {1000, 2000}, {2000, 3000}, {3000, 4000}};
  // Four windows cover the 3500 rows, and at least one of them is requested twice. The upper bound
  // leaves room for one more request that was already under way when the encoding was noticed.
  ASSERT_GE(asked.size(), by_page.size() + 1);
  EXPECT_LE(asked.size(), by_page.size() + 2);
  EXPECT_EQ(asked.back(), by_page.back());
}

// A reader that stops early leaves the fetcher ready for its next sequence:
// nothing of the first one's pages reaches the second.
TEST(ReadAhead, AFetcherServesOneSequenceAfterAnother) {
  ScStandin srv(sumip({.total = 6000}));
  TenableScClient client(srv.creds());
  tallywick::sc::PageFetcher fetcher(client);
  {
    auto first = client.list_ips_in_repo(1, 1000, 6000);
    first.read_ahead(fetcher);
    // Stops in the middle of the second page, and the scope then destroys the sequence while it
    // still has rows to give.
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(first.next());
  }
  auto second = client.list_ips_in_repo(2, 1000, 6000);
  second.read_ahead(fetcher);
  std::vector<IpRow> rows = drain(second);
  ASSERT_EQ(rows.size(), 6000u);
  // A step of 997, just under the page size, samples each of the six pages. The address check
  // shows that row i really is the server's row i, so no page is missing or out of place.
  for (std::size_t i = 0; i < rows.size(); i += 997) {
    EXPECT_EQ(rows[i].repository_id, 2);
    EXPECT_EQ(rows[i].ip, "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  EXPECT_EQ(rows.back().ip, "10.0.23.111");
}

// The second page arrives with status 200 but an unusable body. It behaves like an HTTP failure:
// the 1000 rows before it are delivered, the error is thrown once, and the sequence is then over
// without a third request.
TEST(Enumeration, MalformedPageIsAGeneralFailure) {
  ScStandin srv(sumip({.total = 5000, .malformed_page = 1}));
  TenableScClient client(srv.creds());
  auto seq = client.list_ips_in_repo(1, 1000, 5000);
  std::size_t received = 0;
  EXPECT_THROW(
      {
        while (seq.next()) ++received;
      },
      ScReplyError);
  EXPECT_EQ(received, 1000u);
  EXPECT_FALSE(seq.next());
  EXPECT_EQ(srv.request_count(), 2u);
}

TEST(Enumeration, EmptyOrOddResponsesEndIt) {
  // Missing or null results mean an empty page, even when the reply states a total of 3. The
  // second list differs in that something is present but has the wrong type, and that throws.
  for (const char* reply : {R"({"response":null})", R"({"response":[]})", R"({"response":{"results":null}})", R"({})",
                            R"({"response":{"totalRecords":"3"}})"}) {
    ScStandin srv(fixed(200, reply));
    TenableScClient client(srv.creds());
    auto seq = client.list_ips_in_repo(1);
    EXPECT_FALSE(seq.next()) << reply;
    EXPECT_EQ(srv.request_count(), 1u);
  }
  for (const char* reply : {R"({"response":[1]})", R"([])", R"({"response":{"results":{"a":1}}})"}) {
    ScStandin srv(fixed(200, reply));
    TenableScClient client(srv.creds());
    auto seq = client.list_ips_in_repo(1);
    EXPECT_THROW(seq.next(), ScReplyError) << reply;
  }
}

TEST(Enumeration, ConvertsRows) {
  // Three elements are fewer than the default window of 1000, so the sequence ends after one
  // request although this handler would give the same rows again.
  ScStandin srv(fixed(200, R"({"response":{"results":[
    {"ip":"10.1.1.1","netbiosName":"WS\\PC1","dnsName":"pc1.corp","macAddress":"00:11:22:33:44:55",
     "osCPE":"","os":"Windows 11","lastAuthRun":200,"lastUnauthRun":"300","score":"99",
     "severityCritical":1,"severityHigh":"2","severityMedium":3,"severityLow":4,"severityInfo":5},
    {"netbiosName":null,"dnsName":0,"osCPE":"cpe:/o:linux","os":"Linux","lastAuthRun":"x","lastUnauthRun":null},
    {"ip":"10.1.1.3","lastSeen":"1700000000","lastAuthRun":"5","os":""}
  ]}})"));
  TenableScClient client(srv.creds());
  auto seq = client.list_ips_in_repo(44);
  auto rows = drain(seq);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ip, "10.1.1.1");
  EXPECT_EQ(rows[0].repository_id, 44);
  EXPECT_EQ(rows[0].netbios, "WS\\PC1");
  EXPECT_EQ(rows[0].dns, "pc1.corp");
  EXPECT_EQ(rows[0].macAddress, "00:11:22:33:44:55");
  EXPECT_EQ(rows[0].os, "Windows 11");
  // From 200 and "300" the result is 300, so the value is not simply taken from lastAuthRun.
  EXPECT_EQ(rows[0].last_seen, 300);
  EXPECT_EQ(rows[0].score, 99);
  // The sum of the five severities, 1 + 2 + 3 + 4 + 5, with the string "2" read as a number.
  EXPECT_EQ(rows[0].total_findings(), 15);
  EXPECT_EQ(rows[1].ip, "");  // kept, not skipped
  // A null name is empty here, unlike the repository listing, where it becomes "None".
  EXPECT_EQ(rows[1].netbios, "");
  EXPECT_EQ(rows[1].dns, "");
  // A non-empty osCPE wins over os; the first row has an empty osCPE and so falls back to "Windows
  // 11".
  EXPECT_EQ(rows[1].os, "cpe:/o:linux");
  EXPECT_EQ(rows[1].last_seen, 0);
  EXPECT_EQ(rows[1].total_findings(), 0);
  // lastSeen is the value used here, not the lastAuthRun of 5 beside it.
  EXPECT_EQ(rows[2].last_seen, 1700000000);
  EXPECT_EQ(rows[2].os, "");
}

}  // namespace
