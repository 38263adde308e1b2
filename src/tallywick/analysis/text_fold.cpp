#include "tallywick/analysis/text_fold.h"

#include <algorithm>
#include <climits>
#include <cwchar>
#include <locale>
#include <stdexcept>
#include <vector>

#include "tallywick/text.h"

namespace tallywick::analysis {

namespace {

// A byte that does not start a valid UTF-8 sequence travels as this marker | byte.
constexpr char32_t kRawByte = 0x80000000u;

void encode(char32_t cp, std::string& out) {
  if (cp & kRawByte) {
    out.push_back(static_cast<char>(cp & 0xFF));
  } else {
    text::utf8_append(out, cp);
  }
}

// The ctype facet of a UTF-8 locale, looked up once. A facet is used rather
// than setlocale + towlower so that no process-wide state is touched.
struct CaseTables {
  std::locale loc;
  const std::ctype<wchar_t>* ctype = nullptr;

  CaseTables() {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"}) {
      try {
        loc = std::locale(name);
        ctype = &std::use_facet<std::ctype<wchar_t>>(loc);
        return;
      } catch (const std::runtime_error&) {
      }
    }
  }
};

const std::ctype<wchar_t>* case_tables() {
  static const CaseTables tables;
  return tables.ctype;
}

// Used only when the system offers no UTF-8 locale: Latin-1, Latin Extended-A,
// basic Greek and Cyrillic capitals.
char32_t fallback_lower(char32_t c) {
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x137 && c != 0x130 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  return c;
}

char32_t lower_one(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if (c & kRawByte) return c;
  if (const auto* ct = case_tables(); ct && c <= static_cast<char32_t>(WCHAR_MAX)) {
    return static_cast<char32_t>(ct->tolower(static_cast<wchar_t>(c)));
  }
  return fallback_lower(c);
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (c & kRawByte) return false;
  if (const auto* ct = case_tables(); ct && c <= static_cast<char32_t>(WCHAR_MAX)) {
    return ct->is(std::ctype_base::upper | std::ctype_base::lower, static_cast<wchar_t>(c));
  }
  return fallback_lower(c) != c || (c >= 0xDF && c <= 0xFF && c != 0xF7) || (c >= 0x3AC && c <= 0x3CE) ||
         (c >= 0x430 && c <= 0x45F);
}

// Characters skipped when looking for the letters around a capital sigma:
// apostrophes, dots, modifier letters and combining marks (the common part of
// Unicode's Case_Ignorable property).
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
    case 0xB4: case 0xB7: case 0xB8: case 0x2018: case 0x2019: case 0x2024: case 0x2027:
      return true;
    default:
      break;
  }
  return (c >= 0x2B0 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Final sigma: a capital sigma preceded by a cased letter and not followed by
// one (case-ignorable characters in between do not count) becomes ς.
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t i) {
  bool before = false;
  for (std::size_t k = i; k-- > 0;) {
    if (is_case_ignorable(cps[k])) continue;
    before = is_cased(cps[k]);
    break;
  }
  if (!before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    if (is_case_ignorable(cps[k])) continue;
    return !is_cased(cps[k]);
  }
  return true;
}

}  // namespace

void append_lower(std::string_view text, std::string& out) {
  bool ascii = true;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char ch : text) out.push_back((ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 0x20) : ch);
    return;
  }

  std::vector<char32_t> cps;
  cps.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = text::utf8_decode(text, i, cp);
    if (len == 0) {
      cps.push_back(kRawByte | static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      cps.push_back(cp);
      i += len;
    }
  }
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == 0x130) {  // İ lower-cases to i followed by a combining dot above
      encode(0x69, out);
      encode(0x307, out);
    } else if (c == 0x3A3) {
      encode(is_final_sigma(cps, i) ? 0x3C2 : 0x3C3, out);
    } else {
      encode(lower_one(c), out);
    }
  }
}

void fold_name(std::string_view text, std::string& out) {
  // Host names are nearly always ASCII: lower-case and trim them in one pass
  // without decoding, and fall back on the full path at the first other byte.
  out.resize(text.size());
  unsigned char seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    seen |= ch;
    out[i] = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 0x20 : ch);
  }
  if (seen & 0x80) {
    out.clear();
    append_lower(text::trim(text), out);
    return;
  }
  std::size_t b = 0, e = out.size();
  while (b < e && text::is_space(static_cast<unsigned char>(out[b]))) ++b;
  while (e > b && text::is_space(static_cast<unsigned char>(out[e - 1]))) --e;
  if (e != out.size()) out.resize(e);
  if (b != 0) out.erase(0, b);
}

}  // namespace tallywick::analysis
