#pragma once
// One page of the IP enumeration (sumip), read from the reply text. The
// enumeration brings every row of every repository through here, so the rows
// are read straight from the text instead of through a JSON tree.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/sc/records.h"

namespace tallywick::sc {

// Rows of one page read when no window says otherwise.
inline constexpr std::size_t kMaxPageRows = 100000;

struct SumipPage {
  std::vector<IpRow> rows;          // the rows that are objects, in order
  std::size_t results_length = 0;   // length of `results`, rows that are not objects included
  // The rows the whole query holds (`totalRecords`), when the reply states it
  // as a whole number; what the pages after this one may be asked for ahead.
  std::optional<long long> total;
};

// Reads the reply to one page request. Throws ScError "Non-JSON response from
// {path}: ..." when the text is not JSON, and ScReplyError when the reply or
// its `response` / `results` has the wrong shape or nests deeper than
// kMaxReplyDepth. Any text that the direct reader does not take (floats,
// nested values in read members, deep nesting, escapes it cannot vouch for,
// bytes that are not UTF-8, malformed JSON) goes through
// read_sumip_page_tree, so both give the same result for every input.
// A `results` list longer than `max_rows` (rows that are not objects
// included) is a reply of the wrong shape too.
SumipPage read_sumip_page(const std::string& text, long long repo_id, const std::string& path,
                          std::size_t max_rows = kMaxPageRows);

// The total a reply states before its rows, read without reading them: the
// pages after it may then be asked for while its rows are read. Nothing when
// no total stands before the rows, or the text is not what the reader takes.
std::optional<long long> stated_total_before_rows(const std::string& text);

// The same through a full JSON tree.
SumipPage read_sumip_page_tree(const std::string& text, long long repo_id, const std::string& path,
                               std::size_t max_rows = kMaxPageRows);

// "Unexpected reply to {path}: more than {max_rows} rows in one page".
std::string too_many_rows(const std::string& path, std::size_t max_rows);

}  // namespace tallywick::sc
