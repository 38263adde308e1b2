#pragma once
// Unicode-aware trimming and lower-casing of UTF-8 text, shared by the analyses.
#include <string>
#include <string_view>

namespace tallywick::analysis::detail {

// True for the Unicode White_Space characters and the information separators
// U+001C..U+001F (treated as blanks by common string libraries as well).
bool is_unicode_space(char32_t c);

// `text` without white space at either end. Bytes that are not valid UTF-8 are
// never white space and stay as they are.
std::string_view trim(std::string_view text);

// Appends the full Unicode lower-case form of UTF-8 `text` to `out`.
// Single code points go through the C.UTF-8 ctype tables (std::ctype<wchar_t>),
// which carry the whole simple case mapping of Unicode; on top of that come the
// context-free special mapping of U+0130 and the final-sigma rule. Invalid
// UTF-8 bytes are copied unchanged.
void append_lower(std::string_view text, std::string& out);

// trim + lower-case in one step, into `out` (cleared first).
void fold_name(std::string_view text, std::string& out);

}  // namespace tallywick::analysis::detail
