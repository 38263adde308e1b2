/*
 * Turns rows of text into CSV and wraps the result as a download reply. Each field passes through
 * csv_field, which scrubs, marks formulas and quotes, in that order; CsvWriter joins the fields
 * and collects the rows in one string. A page asks wants_csv which form was requested, and
 * csv_href builds the link that leads to the CSV form.
 */
#include "tallywick/web/csv.h"

#include <ctime>

#include "tallywick/json_text.h"
#include "tallywick/secret_scrub.h"

namespace tallywick::web {

namespace {

// Takes an optional sign, digits and at most one dot, with at least one digit: "-1.5" and "+.5"
// pass, while "-", "1.2.3" and "-1e5" do not.
bool plain_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits;
}

bool formula_like(std::string_view s) {
  if (s.empty()) return false;
  switch (s.front()) {
    case '=':
    case '@':
    case '\t':
    case '\r':
      return true;
    case '+':
    case '-':
      // A sign can start a number or a formula: "-12" is left alone, "-12+A1" is marked.
      return !plain_number(s);
    default:
      return false;
  }
}

// Each path segment percent-encoded, the slashes kept.
std::string percent_encode_path(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out += percent_encode(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::string csv_field(std::string_view text) {
  // No key of the connection leaves in a download, however it is spelled.
  std::string clean = scrub_held(std::string(text));
  // The checks run on the scrubbed text, since that is what gets written. The text -12,5 is no
  // plain number because of its comma, so it first becomes '-12,5 and the comma then puts double
  // quotes around the whole, apostrophe included.
  std::string s;
  if (formula_like(clean)) s.push_back('\'');
  s.append(clean);
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  q.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '"') q.push_back('"');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

CsvWriter::CsvWriter(const std::vector<std::string>& header) { row(header); }

template <typename It>
void CsvWriter::write(It first, It last) {
  // A flag rather than a look at the output: an empty first field writes nothing but still needs
  // its comma, so "" and "a" give ",a".
  bool first_field = true;
  for (It it = first; it != last; ++it) {
    if (!first_field) out_.push_back(',');
    first_field = false;
    out_ += csv_field(*it);
  }
  out_ += "\r\n";
}

void CsvWriter::row(std::initializer_list<std::string_view> fields) { write(fields.begin(), fields.end()); }
void CsvWriter::row(const std::vector<std::string>& fields) { write(fields.begin(), fields.end()); }

PageReply csv_download(std::string body, std::string_view page) {
  return PageReply::download(std::move(body), "text/csv; charset=utf-8",
                             "tallywick-" + std::string(page) + "-" + utc_now_format("%Y%m%d-%H%M%S") + ".csv");
}

// The stamp in the name is taken when the reply is built, not when the writer runs. The reply
// keeps the writer, so whatever it captures must live as long as the reply.
PageReply csv_streamed_download(std::string_view page, std::function<void(const PageReply::PieceWriter&)> writer) {
  return PageReply::streamed_download("text/csv; charset=utf-8",
                                      "tallywick-" + std::string(page) + "-" + utc_now_format("%Y%m%d-%H%M%S") + ".csv",
                                      std::move(writer));
}

bool wants_csv(const PageRequest& req) {
  auto f = req.query_value("format");
  return f && *f == "csv";
}

std::string csv_href(const PageRequest& req) {
  std::string out = percent_encode_path(req.path) + "?";
  // Each kept parameter brings its own "&", so the final format=csv can follow directly:
  // /x?format=html&a=1 becomes /x?a=1&format=csv.
  for (const auto& [name, value] : req.query) {
    if (name == "format") continue;
    out += percent_encode(name) + "=" + percent_encode(value) + "&";
  }
  return out + "format=csv";
}

std::string csv_time(long long epoch) {
  if (epoch == 0) return "";
  std::string text = utc_format(epoch, "%Y-%m-%d %H:%M:%S");
  // A time that cannot be formatted is written as its bare number rather than lost.
  return text.empty() ? std::to_string(epoch) : text;
}

}  // namespace tallywick::web
