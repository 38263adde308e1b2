#pragma once
// Unicode-aware lower-casing of UTF-8 text, shared by the analyses (host
// names are compared folded).
#include <string>
#include <string_view>

namespace tallywick::analysis {

// Appends the full Unicode lower-case form of UTF-8 `text` to `out`.
// Single code points go through the C.UTF-8 ctype tables (std::ctype<wchar_t>),
// which carry the whole simple case mapping of Unicode; on top of that come the
// context-free special mapping of U+0130 and the final-sigma rule. Invalid
// UTF-8 bytes are copied unchanged.
void append_lower(std::string_view text, std::string& out);

// trim (text::trim) + lower-case in one step, into `out` (cleared first).
void fold_name(std::string_view text, std::string& out);

}  // namespace tallywick::analysis
