#include "tallywick/sc/convert.h"

#include <cmath>
#include <limits>
#include <optional>

#include "tallywick/sc/client.h"

namespace tallywick::sc {
namespace conv {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and advances i; an invalid sequence yields
// U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra;
  char32_t cp;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + extra >= s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out += next_code_point(s, i);
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::u32string_view trim32(std::u32string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// Optional sign and decimal digits between optional white space; nothing for
// any other text and for values beyond the integer range.
std::optional<long long> parse_int_text(std::string_view text) {
  std::u32string wide = decode(text);
  std::u32string_view s = trim32(wide);
  bool negative = false;
  if (!s.empty() && (s[0] == U'+' || s[0] == U'-')) {
    negative = s[0] == U'-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the smallest value fits.
  constexpr long long lo = std::numeric_limits<long long>::min();
  long long acc = 0;
  for (char32_t c : s) {
    if (c < U'0' || c > U'9') return std::nullopt;
    int d = static_cast<int>(c - U'0');
    if (acc < (lo + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  if (acc == lo) return std::nullopt;
  return -acc;
}

// The integer a value spells, or nothing when it cannot be converted.
// Null and "" count as not convertible here; _to_int maps them to 0.
std::optional<long long> convert_int(const ordered_json& v) {
  using T = ordered_json::value_t;
  switch (v.type()) {
    case T::boolean:
      return v.get<bool>() ? 1 : 0;
    case T::number_integer:
      return v.get<long long>();
    case T::number_unsigned: {
      auto u = v.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    case T::number_float: {
      double d = std::trunc(v.get<double>());
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
      return static_cast<long long>(d);
    }
    case T::string:
      return parse_int_text(v.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

}  // namespace

const ordered_json* member(const ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const ordered_json* member(const ordered_json* obj, std::string_view key) {
  return obj ? member(*obj, key) : nullptr;
}

bool is_empty(const ordered_json* v) {
  if (!v) return true;
  using T = ordered_json::value_t;
  switch (v->type()) {
    case T::null: return true;
    case T::boolean: return !v->get<bool>();
    case T::number_integer: return v->get<long long>() == 0;
    case T::number_unsigned: return v->get<unsigned long long>() == 0;
    case T::number_float: return v->get<double>() == 0.0;
    case T::string: return v->get_ref<const std::string&>().empty();
    case T::array:
    case T::object:
    case T::binary: return v->empty();
    default: return false;
  }
}

ordered_json either(const ordered_json* a, const ordered_json* b) {
  return is_empty(a) ? value_or_null(b) : *a;
}

ordered_json value_or_null(const ordered_json* v) { return v ? *v : ordered_json(nullptr); }

std::string text_absent_empty(const ordered_json* v) { return v ? json_as_text(*v) : std::string(); }

std::string text_empty_empty(const ordered_json* v) {
  return is_empty(v) ? std::string() : json_as_text(*v);
}

long long strict_int(const ordered_json* v, std::string_view what) {
  if (v) {
    if (auto n = convert_int(*v)) return *n;
  }
  std::string shown = v ? safe_dump(*v) : std::string("absent");
  if (shown.size() > 80) shown = utf8_prefix(shown, 80) + "...";
  throw ScReplyError(std::string(what) + " is not an integer: " + shown);
}

const ordered_json& reply_object(const ordered_json& reply, std::string_view what) {
  if (!reply.is_object())
    throw ScReplyError("Unexpected reply to " + std::string(what) + ": not a JSON object");
  return reply;
}

const ordered_json* response_object(const ordered_json& reply, std::string_view what) {
  const ordered_json* r = member(reply_object(reply, what), "response");
  if (is_empty(r)) return nullptr;
  if (!r->is_object())
    throw ScReplyError("Unexpected reply to " + std::string(what) + ": response is not an object");
  return r;
}

const ordered_json* row_list(const ordered_json* v, std::string_view what) {
  if (is_empty(v)) return nullptr;
  if (!v->is_array()) throw ScReplyError("Unexpected reply to " + std::string(what) + ": rows are not a list");
  return v;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view s) {
  std::u32string wide = decode(s);
  return encode(trim32(wide));
}

std::vector<std::string> split_lines(std::string_view s) {
  std::u32string wide = decode(s);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    if (!is_line_break(wide[i])) continue;
    lines.push_back(encode(std::u32string_view(wide).substr(start, i - start)));
    if (wide[i] == U'\r' && i + 1 < wide.size() && wide[i + 1] == U'\n') ++i;
    start = i + 1;
  }
  if (start < wide.size()) lines.push_back(encode(std::u32string_view(wide).substr(start)));
  return lines;
}

std::string utf8_clean(std::string_view s) { return encode(decode(s)); }

std::string utf8_prefix(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < n; ++count) append_utf8(out, next_code_point(s, i));
  return out;
}

}  // namespace conv

long long _to_int(const ordered_json* v) {
  if (!v) return 0;
  return conv::convert_int(*v).value_or(0);
}

std::string conv::utf8_shortened(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);  // n bytes hold at most n characters
  std::string shown = utf8_prefix(s, n);
  return shown.size() < s.size() ? shown + "\u2026" : shown;
}

}  // namespace tallywick::sc
