#pragma once
// CSV downloads of the lists the pages show: RFC 4180 (CRLF line ends, fields
// quoted when they hold a comma, quote or line break), UTF-8, header row first.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallywick/web/page.h"

namespace tallywick::web {

// One field as written. A text a spreadsheet would run as a formula (leading
// '=', '+', '-', '@', tab or carriage return) gets a leading apostrophe so it
// shows as text; a plain number such as "-12" or "-1.5" stays a value.
std::string csv_field(std::string_view text);

class CsvWriter {
 public:
  explicit CsvWriter(std::initializer_list<std::string_view> header) { row(header); }
  explicit CsvWriter(const std::vector<std::string>& header);

  void row(std::initializer_list<std::string_view> fields);
  void row(const std::vector<std::string>& fields);

  const std::string& text() const { return out_; }
  // What was written so far; the writer starts empty again.
  std::string take() { return std::exchange(out_, std::string()); }

 private:
  template <typename It>
  void write(It first, It last);
  std::string out_;
};

// A CSV download named "tallywick-{page}-{UTC stamp}.csv".
PageReply csv_download(std::string body, std::string_view page);
// The same, written while it is read (see PageReply::streamed_download).
PageReply csv_streamed_download(std::string_view page, std::function<void(const PageReply::PieceWriter&)> writer);

// True when the request asks for the CSV form of a page (?format=csv); any
// other value of `format` is the HTML page.
bool wants_csv(const PageRequest& req);

// The address of the request's CSV form: its path and every query parameter
// but `format`, in the order sent, then format=csv.
std::string csv_href(const PageRequest& req);

// A Unix time as a spreadsheet reads it, "2026-01-31 09:30:00" (UTC); empty for 0.
std::string csv_time(long long epoch);

}  // namespace tallywick::web
