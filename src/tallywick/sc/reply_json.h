#pragma once
// Reading a reply text into a JSON tree, hardened against what a broken or
// hostile server may send: nesting deep enough to exhaust the stack of every
// later copy or dump, and strings that are not quite UTF-8.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallywick::sc {

// Far above any real reply (Tenable.sc nests a handful of levels), far below
// what the recursive copy, compare and dump of a JSON tree can take on a
// thread's stack.
inline constexpr int kMaxReplyDepth = 512;
// Values (scalars, arrays, objects) in one reply. The largest real replies
// (a long scan result history, 2000 findings) hold a few hundred thousand; a
// tree takes some 60 bytes per value however short its text, so this keeps a
// tree of a hostile reply within a few hundred megabytes.
inline constexpr std::size_t kMaxReplyValues = 4'000'000;

// The reply nests deeper than kMaxReplyDepth or holds more than
// kMaxReplyValues values.
class ReplyBeyondBounds : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses `text`. A string holding bytes that are not UTF-8 or a lone
// surrogate escape (\udc00) decodes with U+FFFD in their place; everything
// else is as strict as the JSON parser. Throws the parser's parse_error for
// text that is not JSON, ReplyBeyondBounds beyond either bound.
nlohmann::ordered_json parse_reply_json(std::string_view text);

// The text with every invalid UTF-8 byte inside a JSON string replaced by
// U+FFFD and every lone surrogate escape by \ufffd; nothing when the text
// needs no change. Bytes outside strings are left for the parser to refuse.
std::optional<std::string> lenient_json_text(std::string_view text);

}  // namespace tallywick::sc
