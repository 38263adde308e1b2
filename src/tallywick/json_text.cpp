/*
 * Turns JSON values, Unix times and byte strings into the text forms the program shares, and reads
 * whole numbers back out of JSON. Private templates serve both the sorted and the
 * insertion-ordered JSON type, with thin overloads on top. The time texts all come from one
 * formatter working in UTC, and the dumps replace invalid UTF-8 instead of throwing.
 */
#include "tallywick/json_text.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "tallywick/text.h"

namespace tallywick {
namespace {

template <class J>
std::string as_text(const J& v) {
  switch (v.type()) {
    case J::value_t::string: return v.template get<std::string>();
    case J::value_t::null: return std::string(NULL_WORD);
    case J::value_t::boolean: return v.template get<bool>() ? "True" : "False";
    case J::value_t::number_integer: return std::to_string(v.template get<long long>());
    case J::value_t::number_unsigned: return std::to_string(v.template get<unsigned long long>());
    // Floats, arrays and objects end here; non-ASCII text stays as it is, unlike in the line and
    // pretty forms.
    default: return v.dump(-1, ' ', false, J::error_handler_t::replace);
  }
}

// Written by hand because dump() on one line puts no blank after its separators:
// {"b":[1,2],"a":null} becomes {"a": null, "b": [1, 2]}. It recurses once per nesting level.
void write_line(const json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {  // json keeps keys sorted
      if (!first) out += ", ";
      first = false;
      out += json(it.key()).dump(-1, ' ', true, json::error_handler_t::replace);
      out += ": ";
      write_line(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      write_line(e, out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

std::string format_time(std::time_t t, const char* pattern) {
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "";
  char buf[64];
  // strftime answers 0 when the text does not fit the buffer, so an overlong pattern gives an
  // empty string.
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string json_as_text(const json& v) { return as_text(v); }
std::string json_as_text(const ordered_json& v) { return as_text(v); }

std::string sorted_line(const json& v) {
  std::string out;
  write_line(v, out);
  return out;
}

std::string sorted_pretty(const json& v) {
  return v.dump(2, ' ', true, json::error_handler_t::replace);
}

std::string safe_dump(const json& v, int indent, bool ascii) {
  return v.dump(indent, ' ', ascii, json::error_handler_t::replace);
}
std::string safe_dump(const ordered_json& v, int indent, bool ascii) {
  return v.dump(indent, ' ', ascii, ordered_json::error_handler_t::replace);
}

long long now_epoch() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string utc_iso(long long epoch) {
  return format_time(static_cast<std::time_t>(epoch), "%Y-%m-%dT%H:%M:%S+00:00");
}
std::string utc_now_iso() { return utc_iso(now_epoch()); }
std::string utc_now_format(const char* pattern) {
  return format_time(static_cast<std::time_t>(now_epoch()), pattern);
}
std::string utc_format(long long epoch, const char* pattern) {
  return format_time(static_cast<std::time_t>(epoch), pattern);
}

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127: the bytes C3 A9 become
  // "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

template <class J>
std::optional<long long> whole_number_of(const J& v) {
  if (v.is_number_integer()) {
    // is_number_integer() holds for unsigned values too; one beyond the signed range would come
    // out negative, so it is refused.
    if (v.is_number_unsigned() && v.template get<unsigned long long>() > 9223372036854775807ULL) return std::nullopt;
    return v.template get<long long>();
  }
  if (v.is_number_float()) {
    double d = v.template get<double>();
    // The range is tested before the cast, which is undefined for a double that does not fit. 3.0
    // gives 3; 3.5 and 1e16 give nothing.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9e15) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (v.is_string()) return text::whole_number(v.template get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

std::optional<long long> json_whole_number(const json& v) { return whole_number_of(v); }
std::optional<long long> json_whole_number(const ordered_json& v) { return whole_number_of(v); }

}  // namespace tallywick
