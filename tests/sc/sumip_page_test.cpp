// The enumeration reads its pages straight from the reply text and leaves
// whatever it cannot vouch for to a full JSON tree. Both roads must give the
// same rows, lengths and failures for every text; these cases compare them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include "tallywick/sc/client.h"
#include "tallywick/sc/reply_json.h"
#include "tallywick/sc/sumip_page.h"

namespace {

using tallywick::sc::IpRow;
using tallywick::sc::SumipPage;

// What reading a page gave: the page, or the failure's kind and text.
struct Outcome {
  bool ok = false;
  std::string failure;  // "ScError: ..." or "ScReplyError: ..."
  SumipPage page;
};

template <class Read>
Outcome outcome(Read read, const std::string& text, std::size_t max_rows) {
  Outcome o;
  try {
    o.page = read(text, 9, "analysis", max_rows);
    o.ok = true;
  } catch (const tallywick::sc::ScError& e) {
    o.failure = std::string("ScError: ") + e.what();
  } catch (const tallywick::sc::ScReplyError& e) {
    o.failure = std::string("ScReplyError: ") + e.what();
  }
  return o;
}

void expect_same_row(const IpRow& a, const IpRow& b, std::size_t i) {
  SCOPED_TRACE("row " + std::to_string(i));
  EXPECT_EQ(a.ip, b.ip);
  EXPECT_EQ(a.repository_id, b.repository_id);
  EXPECT_EQ(a.netbios, b.netbios);
  EXPECT_EQ(a.dns, b.dns);
  EXPECT_EQ(a.macAddress, b.macAddress);
  EXPECT_EQ(a.os, b.os);
  EXPECT_EQ(a.last_seen, b.last_seen);
  EXPECT_EQ(a.score, b.score);
  EXPECT_EQ(a.severity_critical, b.severity_critical);
  EXPECT_EQ(a.severity_high, b.severity_high);
  EXPECT_EQ(a.severity_medium, b.severity_medium);
  EXPECT_EQ(a.severity_low, b.severity_low);
  EXPECT_EQ(a.severity_info, b.severity_info);
}

// Reads `text` both ways and compares; returns the direct reader's outcome.
Outcome expect_same(const std::string& text, std::size_t max_rows = tallywick::sc::kMaxPageRows) {
  SCOPED_TRACE("reply text: " + text.substr(0, 300));
  Outcome direct = outcome(tallywick::sc::read_sumip_page, text, max_rows);
  Outcome tree = outcome(tallywick::sc::read_sumip_page_tree, text, max_rows);
  EXPECT_EQ(direct.ok, tree.ok);
  EXPECT_EQ(direct.failure, tree.failure);
  if (direct.ok && tree.ok) {
    EXPECT_EQ(direct.page.results_length, tree.page.results_length);
    EXPECT_EQ(direct.page.total, tree.page.total);
    EXPECT_EQ(direct.page.rows.size(), tree.page.rows.size());
    for (std::size_t i = 0; i < direct.page.rows.size() && i < tree.page.rows.size(); ++i)
      expect_same_row(direct.page.rows[i], tree.page.rows[i], i);
  }
  return direct;
}

std::string reply_with_rows(const std::string& rows) {
  return R"({"type":"regular","response":{"totalRecords":"3","results":[)" + rows +
         R"(]},"error_code":0,"warnings":[],"timestamp":1797308021})";
}

const char* const kRow =
    R"({"uuid":"","score":"34","repository":{"id":"1","name":"Corporate LAN","dataFormat":"IPv4"},)"
    R"("severityInfo":"5","severityLow":"1","severityMedium":"1","severityHigh":"3","severityCritical":"0",)"
    R"("macAddress":"00:50:56:32:8f:01","netbiosName":"WS-0303","dnsName":"ws-0303.corp.example.test",)"
    R"("ip":"10.1.9.24","osCPE":"cpe:\/o:microsoft:windows_10","lastAuthRun":"1796435814",)"
    R"("lastUnauthRun":"1797213790","os":"Microsoft Windows 10 Enterprise","lastScan":"1797213790"})";

TEST(SumipPageReader, ServerShapedPageGivesTheTreeReadersRows) {
  Outcome o = expect_same(reply_with_rows(std::string(kRow) + "," + kRow + ",\n  " + kRow));
  ASSERT_TRUE(o.ok);
  ASSERT_EQ(o.page.rows.size(), 3u);
  EXPECT_EQ(o.page.results_length, 3u);
  const IpRow& r = o.page.rows[0];
  EXPECT_EQ(r.ip, "10.1.9.24");
  EXPECT_EQ(r.repository_id, 9);
  EXPECT_EQ(r.os, "cpe:/o:microsoft:windows_10");
  EXPECT_EQ(r.last_seen, 1797213790);
  EXPECT_EQ(r.total_findings(), 10);
}

// Member values of every kind in the members that become fields.
TEST(SumipPageReader, MemberValuesConvertAlikeWhateverTheirKind) {
  const std::vector<std::string> rows = {
      R"({"ip":"10.0.0.1","lastSeen":1700000000,"score":5,"severityHigh":-3,"severityLow":true})",
      R"({"ip":7,"dnsName":false,"netbiosName":null,"macAddress":0,"severityInfo":false,"score":null})",
      R"({"ip":null,"dnsName":"0","netbiosName":"","osCPE":"","os":"Cisco IOS"})",
      R"({"ip":true,"osCPE":0,"os":"Linux","lastAuthRun":" 42 ","lastUnauthRun":"+7","lastSeen":"-5"})",
      R"({"osCPE":false,"os":null,"lastAuthRun":"4.5","lastUnauthRun":"abc","score":"0x10"})",
      R"({"lastAuthRun":"\u0661\u0662","score":"\u00a042","severityCritical":"12345678901234567890"})",
      R"({"score":18446744073709551615,"severityHigh":-9223372036854775808})",
      R"({"lastSeen":99999999999999999999,"score":-0,"severityLow":"007"})",
      R"({"lastSeen":1.7e9,"score":4.9,"severityLow":-4.9})",
      R"({"ip":{"v":1},"dnsName":["a"],"os":{},"osCPE":[]})",
      R"({})",
      R"({"ip":"a","ip":"b","dnsName":"x","dnsName":""})",
      R"({"ip":"10.0.0.2","extra":{"deep":[1,2,{"x":[null,true,false,-1.5e3]}]},"more":[[],{}]})",
  };
  for (const std::string& row : rows) expect_same(reply_with_rows(row));
  std::string all;
  for (const std::string& row : rows) all += (all.empty() ? "" : ",") + row;
  expect_same(reply_with_rows(all));
}

// The reader expects each row's members in the previous row's order; rows
// that differ in order, spelling or number of members must read alike.
TEST(SumipPageReader, RowsWhoseMembersChangeOrderOrSpellingReadAlike) {
  const std::string rows = std::string(kRow) + "," + kRow +
                           R"(,{"ip":"10.0.0.1","dnsName":"a","os":"x","osCPE":"y"})"
                           R"(,{"dnsName":"b","ip":"10.0.0.2","osCPE":"","os":"z"})"
                           R"(,{"i\u0070":"10.0.0.3","dnsNam\u0065":"c"})"
                           R"(,{"ip":"10.0.0.4"},{"ipx":"10.0.0.4","ip":"10.0.0.5","dns":"d","dnsName":"e"})"
                           R"(,{"ip":"10.0.0.6"},{"ip":"10.0.0.7","dnsName":"f","dnsName":"g"})"
                           R"(,{"ip" : "10.0.0.8" , "dnsName" : "h"},{"ip":"10.0.0.9","dnsName":"i"},)" +
                           kRow;
  Outcome o = expect_same(reply_with_rows(rows));
  ASSERT_TRUE(o.ok);
  ASSERT_EQ(o.page.rows.size(), 12u);
  EXPECT_EQ(o.page.rows[4].ip, "10.0.0.3");
  EXPECT_EQ(o.page.rows[4].dns, "c");
  EXPECT_EQ(o.page.rows[6].ip, "10.0.0.5");
  EXPECT_EQ(o.page.rows[8].dns, "g");
}

TEST(SumipPageReader, StringEscapesAndUnicodeDecodeAlike) {
  const std::vector<std::string> names = {
      R"(a\/b\\c\"d)", R"(tab\there\nline\r\b\f)", R"(\u0041\u007a\u0000)", R"(caf\u00e9)",
      R"(\ud83d\ude00)", "k\xc3\xbc" "che-\xe2\x82\xac-\xf0\x9f\x98\x80", R"(\u20AC\uFFFF)",
  };
  for (const std::string& n : names) {
    expect_same(reply_with_rows(R"({"ip":"10.0.0.1","dnsName":")" + n + R"(","other":")" + n + R"("})"));
    expect_same(reply_with_rows(R"({")" + n + R"(":"x","ip":"y"})"));
  }
}

TEST(SumipPageReader, RowsThatAreNotObjectsAreSkippedButCounted) {
  Outcome o = expect_same(reply_with_rows(std::string(R"(1,"x",null,)") + kRow + R"(,[],true,{"ip":"b"},[{"ip":"c"}])"));
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.page.results_length, 8u);
  EXPECT_EQ(o.page.rows.size(), 2u);
}

TEST(SumipPageReader, ReplyShapesGiveTheSameRowsOrFailures) {
  const std::vector<std::string> texts = {
      R"([1,2])", R"("text")", R"(42)", R"(null)", R"({})",
      R"({"response":null})", R"({"response":[]})", R"({"response":[1]})", R"({"response":"x"})",
      R"({"response":0})", R"({"response":1})", R"({"response":false})", R"({"response":true})",
      R"({"response":{}})", R"({"response":{"results":null}})", R"({"response":{"results":{}}})",
      R"({"response":{"results":{"a":1}}})", R"({"response":{"results":"x"}})", R"({"response":{"results":0}})",
      R"({"response":{"results":""}})", R"({"response":{"results":[]}})", R"({"response":{"totalRecords":"5"}})",
      // A repeated member replaces the earlier one, whole.
      R"({"response":{"results":[{"ip":"a"}]},"response":{"results":[{"ip":"b"},{"ip":"c"}]}})",
      R"({"response":{"results":[{"ip":"a"}]},"response":null})",
      R"({"response":{"results":[{"ip":"a"}]},"response":{"totalRecords":"1"}})",
      R"({"response":{"results":[{"ip":"a"}],"results":[]}})",
      R"({"response":{"results":[{"ip":"a"}],"results":[1,{"ip":"d"}]}})",
      R"({"response":{"results":[{"ip":"a"}]},"response":[1]})",
      R"({"other":{"response":{"results":[{"ip":"a"}]}}})",
  };
  for (const std::string& t : texts) expect_same(t);
}

// The stated total decides how far ahead pages may be asked for: read as a
// count, both ways, and nothing for what is no count.
TEST(SumipPageReader, StatedTotalIsReadAsACountOrNotAtAll) {
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {R"("33")", 33},  {"33", 33},          {R"(" 33 ")", 33},    {"0", 0},
      {R"("-1")", {}},  {"-1", {}},          {"1.5", {}},          {R"("1e3")", {}},
      {"null", {}},     {R"("")", {}},       {R"({"n":3})", {}},   {"[3]", {}},
      {"true", {}},     {R"("\u0033")", 3}, {"18446744073709551615", {}},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    const std::string text = R"({"response":{"totalRecords":)" + value + R"(,"results":[{"ip":"a"}]}})";
    Outcome o = expect_same(text);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.page.total, want);
    // Read before the rows, the same total.
    EXPECT_EQ(tallywick::sc::stated_total_before_rows(text), want);
  }
  // Before the rows only: a total after them, or none, is left to the whole reading.
  using tallywick::sc::stated_total_before_rows;
  EXPECT_EQ(stated_total_before_rows(R"({"response":{"results":[{"ip":"a"}],"totalRecords":"9"}})"), std::nullopt);
  EXPECT_EQ(stated_total_before_rows(R"({"response":{"results":[]}})"), std::nullopt);
  EXPECT_EQ(stated_total_before_rows(R"({"response":{"totalRecords":"9"}})"), 9);
  EXPECT_EQ(stated_total_before_rows(R"({"response":"x","totalRecords":"9"})"), std::nullopt);
  EXPECT_EQ(stated_total_before_rows(R"(not json {"response":{"totalRecords":"9","results":[]}})"), std::nullopt);
  // The rows are not read: a page broken after its total still states it.
  EXPECT_EQ(stated_total_before_rows(R"({"type":"regular","response":{"totalRecords":"33","results":[{"ip":)"), 33);
  // Absent, repeated, or outside the response.
  EXPECT_EQ(expect_same(R"({"response":{"results":[]}})").page.total, std::nullopt);
  EXPECT_EQ(expect_same(R"({"response":{"totalRecords":"4","totalRecords":"7"}})").page.total, 7);
  EXPECT_EQ(expect_same(R"({"response":{"totalRecords":"4"},"response":{"results":[]}})").page.total, std::nullopt);
  EXPECT_EQ(expect_same(R"({"totalRecords":"4","response":{"results":[{"ip":"a"}]}})").page.total, std::nullopt);
}

TEST(SumipPageReader, MalformedTextFailsWithTheParsersMessage) {
  const std::vector<std::string> texts = {
      "", "   ", "{", "}", R"({"response":})", R"({"response":{"results":[{"ip":"a"},]}})",
      R"({"a":1,})", R"({"a" 1})", "{} x", "01", "-", "tru", "nul",
      R"({"a":01})", R"({"a":-})", R"({"a":1.})", R"({"a":.5})", R"({"a":1e})", R"({"a":+1})",
      "{\"a\":\"x\x01y\"}", "{\"a\":\xff}", "{\"a\":\"\xff\x01\"}",
      R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\u12G4"})", R"({"a":"open)",
      R"({'a':1})", R"({"a":1}{"b":2})", R"([1 2])", R"({"a":true false})",
      reply_with_rows(std::string(kRow) + ",{\"ip\":\"10.0.0.9\",\"dnsName\":\"x\x7fy\xc3\x02\"}"),
  };
  for (const std::string& t : texts) {
    Outcome o = expect_same(t);
    EXPECT_EQ(o.failure.rfind("ScError: Non-JSON response from analysis: [json.exception.parse_error.101]", 0), 0u)
        << o.failure;
  }
  // The parser takes a NUL for the end and skips a byte-order mark.
  for (const std::string& t : {std::string("{}\0x", 4), std::string("\xef\xbb\xbf{}")}) expect_same(t);
}

// Old hosts send names that are not UTF-8, and some servers write lone
// surrogate escapes; such a name decodes with U+FFFD and costs no row.
TEST(SumipPageReader, StringsThatAreNotQuiteUtf8DecodeAlikeWithReplacements) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string raw;   // the dnsName as it stands in the reply
    std::string want;  // as read
  };
  const std::vector<Case> cases = {
      {"\xff", fffd},
      {"CAF\xc9-PC", "CAF" + fffd + "-PC"},
      {"\xc0\xaf", fffd + fffd},
      {"\xed\xa0\x80", fffd + fffd + fffd},
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xe2\x82", fffd + fffd},
      {"x\x7fy\xc3", "x\x7fy" + fffd},
      {R"(\ud800)", fffd},
      {R"(\udc00x)", fffd + "x"},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\udbff\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string row = R"({"ip":"10.0.0.2","dnsName":")" + c.raw + R"(","other":")" + c.raw + R"("})";
    Outcome o = expect_same(reply_with_rows(std::string(kRow) + "," + row + "," + kRow));
    ASSERT_TRUE(o.ok) << o.failure;
    ASSERT_EQ(o.page.rows.size(), 3u);
    EXPECT_EQ(o.page.rows[1].dns, c.want);
    EXPECT_EQ(o.page.rows[2].ip, "10.1.9.24");
  }
}

TEST(SumipPageReader, DeepNestingInAnUnreadMemberIsReadAlike) {
  std::string deep = std::string(2000, '[') + std::string(2000, ']');
  expect_same(reply_with_rows(R"({"ip":"10.0.0.1","x":)" + deep + "}"));
  expect_same(reply_with_rows(R"({"ip":"10.0.0.1","x":)" + std::string(2000, '[') + "}"));
}

// Both readers share one depth bound: deeper than the direct reader goes is
// read by the tree, deeper than the bound is a reply of the wrong shape.
TEST(SumipPageReader, NestingBeyondTheBoundIsAReplyOfTheWrongShape) {
  // The envelope, `response`, `results` and the row take four levels.
  auto row_with = [](int levels, const char* member) {
    return reply_with_rows(std::string(R"({"ip":"10.0.0.1",")") + member + "\":" + std::string(levels, '[') +
                           std::string(levels, ']') + "}");
  };
  for (const char* member : {"x", "ip"}) {
    SCOPED_TRACE(member);
    Outcome within = expect_same(row_with(tallywick::sc::kMaxReplyDepth - 4, member));
    EXPECT_TRUE(within.ok) << within.failure;
    Outcome beyond = expect_same(row_with(tallywick::sc::kMaxReplyDepth - 3, member));
    EXPECT_EQ(beyond.failure, "ScReplyError: Unexpected reply to analysis: nested more than 512 levels deep");
    Outcome far = expect_same(row_with(200000, member));
    EXPECT_EQ(far.failure, beyond.failure);
  }
}

// A few bytes per row (`{}` or `0`) must not become a whole row record each,
// nor a few bytes per value a whole tree node each.
TEST(SumipPageReader, PagesBeyondTheirWindowOrTheValueBoundAreRepliesOfTheWrongShape) {
  auto page_of = [](std::size_t n, const std::string& element) {
    std::string rows;
    for (std::size_t i = 0; i < n; ++i) rows += (i ? "," : "") + element;
    return reply_with_rows(rows);
  };
  for (const std::string element : {"{}", "0", "{\"ip\":\"10.0.0.1\",\"score\":1.5}"}) {
    SCOPED_TRACE(element);
    Outcome full = expect_same(page_of(1000, element), 1000);
    EXPECT_TRUE(full.ok) << full.failure;
    EXPECT_EQ(full.page.results_length, 1000u);
    Outcome over = expect_same(page_of(1001, element), 1000);
    EXPECT_EQ(over.failure, "ScReplyError: Unexpected reply to analysis: more than 1000 rows in one page");
  }
  // A later `response` replaces the long list: only the last one counts.
  EXPECT_TRUE(expect_same(R"({"response":{"results":[1,2,3]},"response":{"results":[{"ip":"a"}]}})", 2).ok);

  // The envelope, the row and its members hold eleven values besides the list.
  auto with_zeros = [](std::size_t n) {
    std::string zeros;
    zeros.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) zeros += i ? ",0" : "0";
    return reply_with_rows(R"({"ip":"10.0.0.1","x":[)" + zeros + "]}");
  };
  Outcome at = expect_same(with_zeros(tallywick::sc::kMaxReplyValues - 11));
  EXPECT_TRUE(at.ok) << at.failure;
  Outcome beyond = expect_same(with_zeros(tallywick::sc::kMaxReplyValues - 10));
  EXPECT_EQ(beyond.failure, "ScReplyError: Unexpected reply to analysis: more than 4000000 values");
}

}  // namespace
