#pragma once
// Small text helpers every floor needs once: UTF-8 decoding, Unicode white
// space and trimming, line splitting, IPv4 addresses and whole numbers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::text {

// Decodes the UTF-8 sequence at s[i] into `cp`; returns its length, or 0 when
// the bytes there are not valid UTF-8 (overlong forms, surrogates and values
// above U+10FFFF included).
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp);

// Appends `cp` encoded as UTF-8.
void utf8_append(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view s);

// `s` as valid UTF-8: every invalid byte becomes U+FFFD.
std::string utf8_clean(std::string_view s);
// The first `n` characters (code points) of `s`, invalid bytes replaced.
std::string utf8_prefix(std::string_view s, std::size_t n);
// `s` when it has at most `n` characters, else its first `n` and "…".
std::string utf8_shortened(std::string_view s, std::size_t n);

// The Unicode White_Space characters and the information separators
// U+001C..U+001F (blanks to common string libraries as well).
bool is_space(char32_t c);

// `s` without white space at either end. Bytes that are not valid UTF-8 are
// never white space and stay as they are.
std::string_view trim(std::string_view s);

// LF, CR, CR LF, VT, FF, the separators U+001C..U+001E, NEL, LS and PS.
bool is_line_break(char32_t c);

// The lines of `s` without their breaks (any of is_line_break; CR LF is one
// break); no empty last line after a final break.
std::vector<std::string> lines(std::string_view s);

// The lines of `s` as they stand, each with its own line end ("\n", "\r\n" or
// "\r"); a last line without one still counts. The audit log is read so.
std::vector<std::string_view> lines_with_ends(std::string_view s);

// Dotted quad: four fields of 1 to 3 ASCII digits, 0..255, no leading zeros,
// nothing else.
std::optional<std::uint32_t> parse_ipv4(std::string_view s);

// A whole number written in decimal: an optional sign and digits between
// optional white space; nothing for any other text and for values beyond the
// range of long long.
std::optional<long long> whole_number(std::string_view s);

}  // namespace tallywick::text
