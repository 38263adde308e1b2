#include "tallywick/sc/reply_json.h"

#include <utility>

namespace tallywick::sc {

using nlohmann::ordered_json;

namespace {

// The tree builder of the JSON library, with a count of open arrays and
// objects and of values: parsing itself is iterative, so this is the one
// place where depth and size can be refused before such a tree exists.
class BoundedDom {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  explicit BoundedDom(ordered_json& result) : dom_(result, true) {}

  enum class Refusal { None, TooDeep, TooMany };
  // Why the parse stopped short.
  Refusal refusal() const { return refusal_; }

  bool null() { return value() && dom_.null(); }
  bool boolean(bool v) { return value() && dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return value() && dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return value() && dom_.number_float(v, s); }
  bool string(string_t& v) { return value() && dom_.string(v); }
  bool binary(binary_t& v) { return value() && dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);  // throws: exceptions are on
  }

 private:
  bool value() {
    if (++values_ <= kMaxReplyValues) return true;
    refusal_ = Refusal::TooMany;
    return false;
  }
  bool enter() {
    if (!value()) return false;
    if (++depth_ <= kMaxReplyDepth) return true;
    refusal_ = Refusal::TooDeep;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<ordered_json> dom_;
  int depth_ = 0;
  std::size_t values_ = 0;
  Refusal refusal_ = Refusal::None;
};

ordered_json parse_bounded(std::string_view text) {
  ordered_json result;
  BoundedDom sax(result);
  bool ok = ordered_json::sax_parse(text.begin(), text.end(), &sax);
  // Every other refusal has thrown a parse_error by now.
  if (ok && sax.refusal() == BoundedDom::Refusal::None) return result;
  if (sax.refusal() == BoundedDom::Refusal::TooDeep)
    throw ReplyBeyondBounds("nested more than " + std::to_string(kMaxReplyDepth) + " levels deep");
  throw ReplyBeyondBounds("more than " + std::to_string(kMaxReplyValues) + " values");
}

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), by
// the table the JSON parser checks against; 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    unsigned b = at(k);
    return b >= lo && b <= hi;
  };
  unsigned c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// The code unit of a \uXXXX escape starting at s[i] (the backslash); -1 when
// there is none.
long escape_unit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    char h = s[k];
    int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::optional<std::string> lenient_json_text(std::string_view s) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;  // s[copied..i) still has to go to `out`
  auto replace = [&](std::size_t i, std::size_t n, std::string_view with) {
    if (!changed) out.reserve(s.size() + 16);
    changed = true;
    out.append(s.substr(copied, i - copied));
    out.append(with);
    copied = i + n;
  };
  bool in_string = false;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!in_string) {
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      long unit = escape_unit(s, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        long low = escape_unit(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;  // a whole pair
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
      } else {
        i += 2;  // any other escape; a malformed one is the parser's to refuse
      }
    } else if (c < 0x80) {
      ++i;
    } else if (std::size_t n = utf8_length(s, i)) {
      i += n;
    } else {
      replace(i, 1, "\xEF\xBF\xBD");
      ++i;
    }
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

ordered_json parse_reply_json(std::string_view text) {
  try {
    return parse_bounded(text);
  } catch (const ordered_json::parse_error&) {
    std::optional<std::string> lenient = lenient_json_text(text);
    if (!lenient) throw;
    // What the parser has to say about the repaired text is what is wrong
    // with the reply.
    return parse_bounded(*lenient);
  }
}

}  // namespace tallywick::sc
