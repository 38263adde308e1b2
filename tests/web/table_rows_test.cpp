/*
 * Checks the data and the texts behind the table pages by calling the rendering functions
 * directly, with no server running. The first test builds a list row by row, turns it into text
 * and parses that back, which shows that escaping loses nothing. The second fixes the wording of
 * counts, dates and ages, and the first uses the same formatters for its cells. The last renders a
 * whole page and a single row from one partial and requires the two to agree, because the
 * browser's script draws later rows from that same partial.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "resources/resources.h"
#include "tallywick/web/render.h"
#include "tallywick/web/table_data.h"

namespace web = tallywick::web;
using nlohmann::json;

namespace {

// The column names come first, then the names of those the filter searches. Rows are plain arrays,
// so their values must follow the order of the names.
const web::TableFields kFields = {{"ip", "count", "count_num", "seen_date"}, {"ip"}};

TEST(TableRows, TheListIsSafeInsideItsScriptElementAndNamesWhatTheFilterReads) {
  web::TableData data(kFields, {{"max_count", 3}});
  // A closing script tag inside a value would end the element that holds the list. That is why the
  // finished text may contain none of the three markup characters.
  data.add(json::array({"</script><b>&", 1234, web::format_count(1234), web::format_date(0)}));
  data.add(json::array({"10.0.0.2", 5, "5", web::format_date(1769851800)}));
  EXPECT_EQ(data.rows(), 2u);
  const std::string text = data.finish();
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_EQ(text.find('>'), std::string::npos);
  EXPECT_EQ(text.find('&'), std::string::npos);
  // Parsing gives the original value back, so the characters are written as JSON escapes and not
  // as HTML entities. A count is kept twice, as 1234 and as the text 1,234.
  EXPECT_EQ(json::parse(text), json({{"fields", kFields.names},
                                     {"rows", {{"</script><b>&", 1234, "1,234", "\u2014"},
                                               {"10.0.0.2", 5, "5", "2026-01-31 09:30 UTC"}}},
                                     {"search", {"ip"}},
                                     {"shared", {{"max_count", 3}}}}));
  // The exact text is compared: the keys stand in alphabetical order, and shared is an empty
  // object when nothing was given.
  EXPECT_EQ(web::table_data(kFields, json::array({json::array({"a", 1, "1", "x"})})),
            R"({"fields":["ip","count","count_num","seen_date"],"rows":[["a",1,"1","x"]],"search":["ip"],"shared":{}})");
  // Pairs names and values by position, giving a row the named form that a template needs.
  EXPECT_EQ(web::row_object(kFields, json::array({"a", 1, "1", "x"})),
            json({{"ip", "a"}, {"count", 1}, {"count_num", "1"}, {"seen_date", "x"}}));
}

TEST(TableRows, FormattersWriteWhatThePagesShow) {
  // Digits are grouped in threes from the right and the sign does not count as one: -1234567 gives
  // -1,234,567.
  struct Case {
    long long n;
    std::string text;
  } counts[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {-1234567, "-1,234,567"}};
  for (const auto& c : counts) EXPECT_EQ(web::format_count(c.n), c.text) << c.n;
  EXPECT_EQ(web::format_date(1769851800), "2026-01-31 09:30 UTC");
  EXPECT_EQ(web::format_date(0), "\u2014");
  // A fixed present makes the ages independent of the clock.
  const long long now = 1769851800;
  // The pairs sit on the borders: 59 seconds is still "just now" and 60 is a minute. A year is 365
  // days, so 366 days give one year and one day, and 730 give two years. Zero means that there is
  // no date at all.
  struct Age {
    long long epoch;
    std::string text;
  } ages[] = {{0, "never"},
              {now + 5, "in the future"},
              {now - 59, "just now"},
              {now - 60, "1 minute ago"},
              {now - 7200, "2 hours ago"},
              {now - 86400 * 3, "3 days ago"},
              {now - 86400 * 366, "1 year, 1 day ago"},
              {now - 86400 * 730, "2 years ago"}};
  for (const auto& a : ages) EXPECT_EQ(web::format_age(a.epoch, now), a.text) << a.epoch;
}

TEST(TableRows, OnePartialLaysOutThePagesOwnRowsAndCarriesItselfForTheScript) {
  // The first rows come from the partial; the script gets the partial's own text.
  json group = {{"hostname", "ws1"},     {"repository_id", 4}, {"repo_name", "Main"},
                {"ip_count", 1200},      {"ip_count_num", "1,200"},
                {"chips", {{{"ip", "10.0.0.1"}, {"ip_path", "10.0.0.1"}, {"latest", true}},
                           {{"ip", "fe80::1"}, {"ip_path", "fe80%3A%3A1"}, {"latest", false}}}},
                {"first_seen_date", "2026-01-01 00:00 UTC"}, {"last_seen", 1769851800},
                {"last_seen_date", "2026-01-31 09:30 UTC"}};
  std::string html = web::render_page("churn.html", {{"loaded", true}, {"has_groups", true}, {"max_count", 1200},
                                                     {"groups", {group}}, {"groups_data", "{}"}});
  // The row is rendered alone, without the page's values around it. The maximum therefore has to
  // be copied into the row's own context, or the meter would differ from the one in the page.
  const std::string row = web::render_fragment("_churn_row.html", [&] {
    json ctx = group;
    ctx["max_count"] = 1200;
    return ctx;
  }());
  EXPECT_NE(html.find(row), std::string::npos) << row;
  // The link uses the encoded ip_path while the label shows the plain address. Only the chip
  // marked latest gets the extra class, title and label.
  EXPECT_NE(row.find("<a class=\"chip mono latest\" href=\"/repos/4/ip/10.0.0.1\" title=\"Scanned most recently\">"
                     "<bdi>10.0.0.1</bdi> <span class=\"latest-mark\">latest</span></a>"
                     "<a class=\"chip mono\" href=\"/repos/4/ip/fe80%3A%3A1\"><bdi>fe80::1</bdi></a>"),
            std::string::npos)
      << row;
  // The meter's attributes need the plain numbers; the grouped text is only for reading.
  EXPECT_NE(row.find("<meter min=\"0\" max=\"1200\" value=\"1200\" title=\"1,200 slots\">1,200</meter>"),
            std::string::npos)
      << row;
  const std::string& source = tallywick::resources::templates().at("_churn_row.html");
  EXPECT_NE(html.find("<script type=\"text/x-mustache\" id=\"churn-row\">" + source + "</script>"), std::string::npos);
  // Shows that the embedded source still has its placeholders, so the script gets a template and
  // not a finished row.
  EXPECT_NE(source.find("{{ip_count_num}}"), std::string::npos);
}

}  // namespace
