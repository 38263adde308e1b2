/*
 * Looks up members of parsed replies and turns their values into integers, texts or checked
 * objects and lists. Lookups give nullptr for an absent member, and the helpers taking a pointer
 * accept it, so calls chain without tests in between. Integers share one conversion, whose failure
 * becomes 0 in the lenient reader and ScReplyError in the strict one. Returned pointers and
 * references point into the caller's JSON, which must outlive them.
 */
#include "tallywick/sc/convert.h"

#include <cmath>
#include <optional>

#include "tallywick/sc/client.h"
#include "tallywick/text.h"

namespace tallywick::sc {
namespace conv {
namespace {

// The integer a value spells, or nothing when it cannot be converted: a
// whole number as every record reads one (json_whole_number), and besides
// booleans and numbers with a fraction, cut towards zero. Null and "" count
// as not convertible here; _to_int maps them to 0.
std::optional<long long> convert_int(const ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    // The cut comes before the range test: 12.9 gives 12 and -0.9 gives 0. NaN fails both
    // comparisons, so the negated test turns it away too, and the cast below stays defined.
    double d = std::trunc(v.get<double>());
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<long long>(d);
  }
  return json_whole_number(v);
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
    // A discarded value lands here and counts as not empty.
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
    // Tests whether a conversion exists, not the number, so a real 0 or false is returned as 0
    // instead of throwing.
    if (auto n = convert_int(*v)) return *n;
  }
  std::string shown = v ? safe_dump(*v) : std::string("absent");
  if (shown.size() > 80) shown = text::utf8_prefix(shown, 80) + "...";
  throw ScReplyError(std::string(what) + " is not an integer: " + shown);
}

const ordered_json& reply_object(const ordered_json& reply, std::string_view what) {
  if (!reply.is_object())
    throw ScReplyError("Unexpected reply to " + std::string(what) + ": not a JSON object");
  return reply;
}

const ordered_json* response_object(const ordered_json& reply, std::string_view what) {
  const ordered_json* r = member(reply_object(reply, what), "response");
  // Emptiness is tested before the type: {"response": []} gives nullptr, while {"response": [1]}
  // throws.
  if (is_empty(r)) return nullptr;
  if (!r->is_object())
    throw ScReplyError("Unexpected reply to " + std::string(what) + ": response is not an object");
  return r;
}

const ordered_json* row_list(const ordered_json* v, std::string_view what) {
  // As with the response, an empty value of another type, such as {} or false, means no rows.
  if (is_empty(v)) return nullptr;
  if (!v->is_array()) throw ScReplyError("Unexpected reply to " + std::string(what) + ": rows are not a list");
  return v;
}

}  // namespace conv

// Callers cannot tell a real 0 from a failed conversion; strict_int keeps them apart.
long long _to_int(const ordered_json* v) {
  if (!v) return 0;
  return conv::convert_int(*v).value_or(0);
}

}  // namespace tallywick::sc
