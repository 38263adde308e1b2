/*
 * Pins down the exact text of the CSV output, first for single fields through csv_field, then for
 * whole rows through CsvWriter.
 */
#include <gtest/gtest.h>

#include <string>

#include "tallywick/web/csv.h"

using tallywick::web::csv_field;
using tallywick::web::CsvWriter;

// The apostrophe goes in before quoting, so it ends up inside the quotes. Plain signed numbers
// such as -12 stay as they are, but "-1-2" and a lone "-" get the apostrophe.
TEST(Csv, FieldsAreQuotedAndFormulaLikeTextShowsAsText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"Zürich — 東京", "Zürich — 東京"},
      {"=1+2", "'=1+2"},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"+cmd", "'+cmd"},
      {"-cmd", "'-cmd"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"-12", "-12"},
      {"-1.5", "-1.5"},
      {"+7", "+7"},
      {"-", "'-"},
      {"-1-2", "'-1-2"},
      {"10.0.0.1", "10.0.0.1"},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST(Csv, RowsEndInCrLfAfterTheHeader) {
  CsvWriter w{"scan_name", "runs"};
  w.row({"Nightly, full", "3"});
  // An empty first field is written as nothing, leaving ",0".
  w.row(std::vector<std::string>{"", "0"});
  EXPECT_EQ(w.text(), "scan_name,runs\r\n\"Nightly, full\",3\r\n,0\r\n");
}
