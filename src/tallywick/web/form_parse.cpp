/*
 * Splits url-encoded text into name and value pairs and decodes each part. parse_query cuts the
 * query out of a request target and hands it to parse_form, so both sources follow the same rules.
 */
#include "tallywick/web/form_parse.h"

namespace tallywick::web {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // Both digits are known to exist here: "%4a" gives 4 * 16 + 10 = 74, "J". The result is not
      // scanned again, so "%2541" ends as "%41".
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Params parse_form(const std::string& body) {
  Params out;
  std::size_t start = 0;
  while (start <= body.size()) {
    auto amp = body.find('&', start);
    std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!pair.empty()) {
      // Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its value. Just
      // the first "=" separates: "a=b=c" gives "a" and "b=c".
      auto eq = pair.find('=');
      if (eq == std::string::npos) out.emplace_back(form_decode(pair), "");
      else out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

Params parse_query(const std::string& target) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string query = target.substr(q + 1);
  auto hash = query.find('#');
  if (hash != std::string::npos) query.resize(hash);
  return parse_form(query);
}

}  // namespace tallywick::web
