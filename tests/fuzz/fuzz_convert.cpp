// The conversions of reply values: the input read as one JSON value (each of
// its members converted), and as raw text for the UTF-8 helpers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tallywick/json_depth.h"
#include "tallywick/sc/client.h"
#include "tallywick/sc/convert.h"
#include "tallywick/text.h"

namespace conv = tallywick::sc::conv;
namespace text = tallywick::text;
using tallywick::sc::ordered_json;

namespace {

// Valid UTF-8 by a decoder of its own: U+0000..U+10FFFF without surrogates, shortest forms.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 110 is two bytes, 1110 three, 11110 four. A continuation
    // byte or anything from F8 up gives 0 and is refused.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length is checked against the end first, so the loop below never reads past a cut
    // sequence.
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the payload of the lead byte: 1F for two bytes, 0F for three, 07 for four. C3
    // A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
    unsigned long cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point for each length, indexed by len. C0 AF decodes to 2F, below 80, and
    // so is refused as overlong.
    static const unsigned long min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes, which equals the code points only in valid
  // UTF-8.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void check_text(std::string_view s) {
  std::string clean = text::utf8_clean(s);
  FUZZ_CHECK(valid_utf8(clean), "utf8_clean gives valid UTF-8");
  FUZZ_CHECK(text::utf8_clean(clean) == clean, "utf8_clean is idempotent");
  FUZZ_CHECK(valid_utf8(s) == (clean == s), "valid text is left unchanged, and only that");

  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(80)}) {
    std::string prefix = text::utf8_prefix(s, n);
    FUZZ_CHECK(clean.compare(0, prefix.size(), prefix) == 0, "utf8_prefix is a prefix of the cleaned text");
    // A limit beyond the end gives the whole text, hence the minimum.
    FUZZ_CHECK(code_points(prefix) == std::min(n, code_points(clean)), "utf8_prefix counts code points");
  }

  std::string_view trimmed = tallywick::text::trim(s);
  FUZZ_CHECK(tallywick::text::trim(trimmed) == trimmed, "trim is idempotent");
  FUZZ_CHECK(s.find(trimmed) != std::string::npos, "trim keeps a piece of the text");

  std::size_t total = 0;
  for (const std::string& line : tallywick::text::lines(clean)) {
    FUZZ_CHECK(valid_utf8(line), "lines of valid text are valid UTF-8");
    // An empty line splits into no lines at all, so the count may be 0 as well as 1.
    FUZZ_CHECK(tallywick::text::lines(line).size() <= 1, "a line holds no line break");
    total += line.size();
  }
  // The breaks are dropped, so the sum may fall short of the text but never exceed it.
  FUZZ_CHECK(total <= clean.size(), "lines come from the text");
}

void check_value(const ordered_json& v) {
  // The lenient reading does not signal a refusal; it gives 0, which the strict reading is
  // compared with below.
  const long long lenient = tallywick::sc::_to_int(&v);
  try {
    long long strict = conv::strict_int(&v, "value");
    FUZZ_CHECK(strict == lenient, "strict and lenient integers agree");
  } catch (const tallywick::sc::ScReplyError&) {
    FUZZ_CHECK(lenient == 0, "a value the strict reading refuses is 0 to the lenient one");
  }

  const bool empty = conv::is_empty(&v);
  const std::string text = conv::text_absent_empty(&v);
  FUZZ_CHECK(valid_utf8(text), "text is valid UTF-8");
  FUZZ_CHECK(conv::text_empty_empty(&v) == (empty ? std::string() : text), "empty values give empty text");
  FUZZ_CHECK(conv::either(&v, nullptr) == (empty ? ordered_json(nullptr) : v), "either");
  FUZZ_CHECK(conv::value_or_null(&v) == v, "value_or_null");
  if (v.is_string()) check_text(v.get_ref<const std::string&>());

  try {
    // Three outcomes are allowed: a list gives a pointer, an empty value gives null, and anything
    // else throws.
    const ordered_json* rows = conv::row_list(&v, "rows");
    FUZZ_CHECK(rows ? v.is_array() : empty, "row_list takes only lists");
  } catch (const tallywick::sc::ScReplyError&) {
    FUZZ_CHECK(!empty && !v.is_array(), "row_list refuses only what is not a list");
  }
  try {
    // A refusal is accepted here without a further check. The handler cannot hide a failed check,
    // because FUZZ_CHECK aborts and does not throw.
    const ordered_json* r = conv::response_object(v, "reply");
    FUZZ_CHECK(v.is_object(), "response_object takes only objects");
    FUZZ_CHECK(!r || r->is_object(), "response is an object");
  } catch (const tallywick::sc::ScReplyError&) {
  }
}

// The budget bounds the recursion: starting at 3, the root and three levels below it are checked.
void walk(const ordered_json& v, int budget) {
  check_value(v);
  if (budget == 0 || !v.is_structured()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Only objects have keys; asking an array iterator for one throws in nlohmann::json.
    if (v.is_object()) {
      const ordered_json* m = conv::member(v, it.key());
      FUZZ_CHECK(m != nullptr, "member finds every key");
      check_text(it.key());
    }
    walk(*it, budget - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  check_text(raw);
  ordered_json v = tallywick::parse_ordered_json_bounded(raw);
  // Input that is not JSON ends up discarded, but it has already been tested as raw text.
  if (!v.is_discarded()) walk(v, 3);
  FUZZ_CHECK(conv::member(nullptr, "x") == nullptr, "member of absent");
  FUZZ_CHECK(tallywick::sc::_to_int(nullptr) == 0, "absent is 0");
  return 0;
}
