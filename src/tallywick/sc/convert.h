#pragma once
// How reply values become record fields. Every reader of a Tenable.sc reply
// goes through these, so a value converts the same way wherever it appears.
// A member is passed as a pointer: nullptr stands for an absent member.
#include <string>
#include <string_view>
#include <vector>

#include "tallywick/json_text.h"

namespace tallywick::sc::conv {

// The member `key` of `obj`; nullptr when it is missing or `obj` is not an object.
const ordered_json* member(const ordered_json& obj, std::string_view key);
const ordered_json* member(const ordered_json* obj, std::string_view key);

// Absent, null, false, the number 0, "", [] or {}. The text "0" is not empty.
bool is_empty(const ordered_json* v);

// `a` when it is not empty, otherwise `b` unconverted (null when `b` is absent).
ordered_json either(const ordered_json* a, const ordered_json* b);

// The value itself, or null when it is absent.
ordered_json value_or_null(const ordered_json* v);

// As text, where an absent member gives "" (null gives NULL_WORD).
std::string text_absent_empty(const ordered_json* v);
// As text, where an empty member gives "".
std::string text_empty_empty(const ordered_json* v);

// Like _to_int, but a value that _to_int could only turn into 0 because it
// cannot be converted (null, "", other texts, lists, objects, absent) throws
// ScReplyError. `what` names the value in the message.
long long strict_int(const ordered_json* v, std::string_view what);

// Reply objects: `what` names the value in the ScReplyError message.
// The reply's top level, which must be an object.
const ordered_json& reply_object(const ordered_json& reply, std::string_view what);
// The `response` member: nullptr when empty, otherwise it must be an object.
const ordered_json* response_object(const ordered_json& reply, std::string_view what);
// A member holding rows: nullptr when empty, otherwise it must be a list.
const ordered_json* row_list(const ordered_json* v, std::string_view what);

}  // namespace tallywick::sc::conv
