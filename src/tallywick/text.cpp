/*
 * Decodes and encodes UTF-8, builds cleaning, shortening, trimming and line splitting on that, and
 * parses IPv4 addresses and whole numbers strictly. utf8_decode does the checking for the others:
 * it returns 0 for a bad sequence, and callers that carry on then step one byte, so their loops
 * still advance. The functions share no state. trim and lines_with_ends return views into the
 * caller's text, which has to outlive them.
 */
#include "tallywick/text.h"

#include <limits>

namespace tallywick::text {

// The caller ensures i < s.size(), as s[i] is read unchecked. After a return of 0, cp may hold a
// partial value and must not be used.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  // Smallest value that needs this length; C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Does not check cp: a surrogate would be encoded as it stands, so callers pass valid code points.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_decode(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Decodes the code point at s[i] and advances i; an invalid sequence yields
// U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  std::size_t len = utf8_decode(s, i, cp);
  // Stepping a single byte after a failure lets a valid character right behind a stray byte still
  // be decoded.
  i += len == 0 ? 1 : len;
  return len == 0 ? char32_t{0xFFFD} : cp;
}

}  // namespace

std::string utf8_clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) utf8_append(out, next_code_point(s, i));
  return out;
}

std::string utf8_prefix(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < n; ++count) utf8_append(out, next_code_point(s, i));
  return out;
}

std::string utf8_shortened(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);  // n bytes hold at most n characters
  std::string shown = utf8_prefix(s, n);
  return shown.size() < s.size() ? shown + "\u2026" : shown;
}

bool is_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  // start == s.size() means that nothing but white space has been seen; end moves past each other
  // character, so inner blanks are kept.
  std::size_t start = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_decode(s, i, cp);
    bool space = len != 0 && is_space(cp);
    if (len == 0) len = 1;
    if (!space) {
      if (start == s.size()) start = i;
      end = i + len;
    }
    i += len;
  }
  if (start == s.size()) return {};
  return s.substr(start, end - start);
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

std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_decode(s, i, cp);
    if (len == 0 || !is_line_break(cp)) {
      i += len == 0 ? 1 : len;
      continue;
    }
    out.emplace_back(s.substr(start, i - start));
    i += len;
    // Skips the LF of a CR LF pair, which would otherwise add an empty line.
    if (cp == U'\r' && i < s.size() && s[i] == '\n') ++i;
    start = i;
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

// Comparing single bytes is enough here, since LF and CR never occur inside a multi-byte UTF-8
// sequence.
std::vector<std::string_view> lines_with_ends(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0, n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '\n' || c == '\r') {
      std::size_t end = i + 1;
      if (c == '\r' && end < n && s[end] == '\n') ++end;
      out.push_back(s.substr(start, end - start));
      start = i = end;
    } else {
      ++i;
    }
  }
  if (start < n) out.push_back(s.substr(start));
  return out;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  std::uint32_t address = 0;
  std::size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) value = value * 10 + static_cast<unsigned>(s[i++] - '0');
    const std::size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    address = (address << 8) | value;
  }
  if (i != s.size()) return std::nullopt;
  return address;
}

std::optional<long long> whole_number(std::string_view s) {
  // Only the outer blanks go; one between sign and digits, as in "- 5", fails the digit test
  // below.
  s = trim(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the smallest value fits.
  constexpr long long lo = std::numeric_limits<long long>::min();
  long long acc = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, as signed overflow is undefined. The division rounds toward zero:
    // with acc at -922337203685477580, a digit 8 reaches lo exactly and passes, while 9 is
    // refused.
    if (acc < (lo + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  // The smallest value has no positive counterpart, so 9223372036854775808 without a minus sign is
  // refused.
  if (acc == lo) return std::nullopt;
  return -acc;
}

}  // namespace tallywick::text
