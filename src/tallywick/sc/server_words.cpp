#include "tallywick/sc/server_words.h"

#include "tallywick/sc/client.h"
#include "tallywick/sc/convert.h"
#include "tallywick/sc/reply_json.h"
#include "tallywick/text.h"

namespace tallywick::sc {
namespace {

// An error envelope is a few hundred bytes; a larger body is some other page.
constexpr std::size_t kMaxEnvelopeBytes = 64 * 1024;
constexpr std::size_t kWordsChars = 300;

// Every run of white space, line breaks and control characters as one blank.
std::string one_line(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = text::utf8_decode(s, i, cp);
    if (n == 0) {  // not UTF-8: kept for utf8_prefix to mark
      out += s[i++];
      gap = false;
      continue;
    }
    if (text::is_space(cp) || text::is_line_break(cp) || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

ServerWords read_server_words(std::string_view body) {
  ServerWords words;
  if (body.size() > kMaxEnvelopeBytes) return words;
  ordered_json reply;
  try {
    reply = parse_reply_json(body);
  } catch (const std::exception&) {
    return words;
  }
  if (!reply.is_object()) return words;
  if (const auto* msg = conv::member(reply, "error_msg"); msg && msg->is_string())
    words.text = text::utf8_prefix(one_line(msg->get_ref<const std::string&>()), kWordsChars);
  words.code = _to_int(conv::member(reply, "error_code"));
  if (words.code < 0) words.code = 0;
  return words;
}

}  // namespace tallywick::sc
