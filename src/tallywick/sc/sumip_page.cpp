#include "tallywick/sc/sumip_page.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tallywick/sc/client.h"
#include "tallywick/sc/convert.h"
#include "tallywick/sc/license_counts.h"
#include "tallywick/sc/reply_json.h"

namespace tallywick::sc {
namespace {

// The direct reader gives up on this input; the tree reader takes over.
struct GiveUp {};

// A reading that wanted only what stands before the rows reached them.
struct AtRows {};

// `totalRecords` from its text, read as the tree reader reads the member.
std::optional<long long> stated_total(std::string_view text) {
  try {
    return whole_count(ordered_json::parse(text));
  } catch (const ordered_json::exception&) {
    return std::nullopt;
  }
}

// Deeper values go to the tree reader, which refuses what is deeper than
// every reply may be; the recursion here stays shallow either way.
constexpr int kMaxDepth = 64;
static_assert(kMaxDepth < kMaxReplyDepth);

// A member value that a row conversion reads: only scalars; anything else
// makes the reader give up.
struct Scalar {
  enum Kind : std::uint8_t { Absent, Null, False, True, Int, Uint, Str } kind = Absent;
  long long i = 0;
  unsigned long long u = 0;
  std::string_view s;

  ordered_json value() const {
    switch (kind) {
      case Null: return nullptr;
      case False: return false;
      case True: return true;
      case Int: return static_cast<std::int64_t>(i);
      case Uint: return static_cast<std::uint64_t>(u);
      case Str: return std::string(s);
      default: return nullptr;  // not asked for: absent members never get here
    }
  }
  bool empty() const {
    switch (kind) {
      case Absent: case Null: case False: return true;
      case Int: return i == 0;
      case Uint: return u == 0;
      case Str: return s.empty();
      default: return false;
    }
  }
};

// The conversion vocabulary on scalars, identical to the one on JSON values:
// the common cases directly, the rest through the JSON-value functions.
std::string text_absent_empty(const Scalar& v) {
  if (v.kind == Scalar::Absent) return {};
  if (v.kind == Scalar::Str) return std::string(v.s);
  return json_as_text(v.value());
}

std::string text_empty_empty(const Scalar& v) {
  if (v.empty()) return {};
  if (v.kind == Scalar::Str) return std::string(v.s);
  return json_as_text(v.value());
}

long long to_int(const Scalar& v) {
  if (v.kind == Scalar::Absent) return 0;
  if (v.kind == Scalar::Str) {
    if (v.s.empty()) return 0;
    // Plain digits are by far the most common form (timestamps, counts).
    if (v.s.size() <= 18) {
      unsigned long long n = 0;  // unsigned: other characters may wrap it, harmlessly
      bool digits = true;
      for (char c : v.s) {
        digits &= c >= '0' && c <= '9';
        n = n * 10 + static_cast<unsigned char>(c - '0');
      }
      if (digits) return static_cast<long long>(n);
    }
  }
  ordered_json j = v.value();
  return _to_int(&j);
}

// The members of a sumip row that become IpRow fields.
enum Field : int {
  kIp, kNetbios, kDns, kMac, kOsCpe, kOs, kLastAuth, kLastUnauth, kLastSeen, kScore,
  kSevCritical, kSevHigh, kSevMedium, kSevLow, kSevInfo, kFieldCount, kOther = -1
};

Field field_of(std::string_view key) {
  // By length first: a row has some 25 members and most are not read.
  switch (key.size()) {
    case 2: return key == "ip" ? kIp : key == "os" ? kOs : kOther;
    case 5: return key == "score" ? kScore : key == "osCPE" ? kOsCpe : kOther;
    case 7: return key == "dnsName" ? kDns : kOther;
    case 8: return key == "lastSeen" ? kLastSeen : kOther;
    case 10: return key == "macAddress" ? kMac : kOther;
    case 11:
      return key == "netbiosName"   ? kNetbios
             : key == "lastAuthRun" ? kLastAuth
             : key == "severityLow" ? kSevLow
                                    : kOther;
    case 12: return key == "severityHigh" ? kSevHigh : key == "severityInfo" ? kSevInfo : kOther;
    case 13: return key == "lastUnauthRun" ? kLastUnauth : kOther;
    case 14: return key == "severityMedium" ? kSevMedium : kOther;
    case 16: return key == "severityCritical" ? kSevCritical : kOther;
    default: return kOther;
  }
}

// What a value was, as far as the reply's shape checks need it.
struct Shape {
  bool present = false;
  bool empty = true;
  bool is_object = false;
  bool is_array = false;
};

class Reader {
 public:
  Reader(const std::string& text, long long repo_id, std::size_t max_rows)
      : p_(text.data()), end_(text.data() + text.size()), repo_id_(repo_id), max_rows_(max_rows) {}

  // Reads the whole text; gives up on anything it cannot vouch for.
  void read() {
    // A byte-order mark, empty text: the tree reader knows what to do.
    if (p_ == end_ || static_cast<unsigned char>(*p_) == 0xEF) throw GiveUp{};
    skip_ws();
    if (peek() == '{') {
      top_is_object_ = true;
      read_object(0, [&](std::string_view key) {
        if (key != "response") return void(skip_value(1));
        response_ = read_response();
      });
    } else {
      skip_value(0);
    }
    skip_ws();
    if (p_ != end_) throw GiveUp{};
  }

  // The total stated before the rows, when the response is an object.
  std::optional<long long> total_before_rows() {
    stop_at_rows_ = true;
    try {
      read();
    } catch (const AtRows&) {
      return total_.empty() ? std::nullopt : stated_total(total_);
    } catch (const GiveUp&) {
      return std::nullopt;
    }
    return response_.is_object && !total_.empty() ? stated_total(total_) : std::nullopt;
  }

  // The checks of the tree reader, in its order, on what was read.
  SumipPage result(const std::string& path) && {
    if (!top_is_object_) throw ScReplyError("Unexpected reply to " + path + ": not a JSON object");
    SumipPage page;
    if (!response_.present || response_.empty) return page;
    if (!response_.is_object) throw ScReplyError("Unexpected reply to " + path + ": response is not an object");
    if (!total_.empty()) page.total = stated_total(total_);
    if (!results_.present || results_.empty) return page;
    if (!results_.is_array) throw ScReplyError("Unexpected reply to " + path + ": rows are not a list");
    page.rows = std::move(rows_);
    page.results_length = length_;
    return page;
  }

 private:
  char peek() {
    if (p_ == end_) throw GiveUp{};
    return *p_;
  }
  void expect(char c) {
    if (peek() != c) throw GiveUp{};
    ++p_;
  }
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // `{ "key": value, ... }`; on_member reads each value. A later member of
  // the same name replaces an earlier one, as in the tree.
  // Counts one more value, as the tree reader does; at its bound the tree
  // reader takes over and refuses the reply.
  void counted() {
    if (++values_ > kMaxReplyValues) throw GiveUp{};
  }

  template <class OnMember>
  bool read_object(int depth, OnMember&& on_member) {
    if (depth > kMaxDepth) throw GiveUp{};
    counted();
    expect('{');
    skip_ws();
    if (peek() == '}') {
      ++p_;
      return false;
    }
    for (;;) {
      skip_ws();
      std::string_view key = read_string(key_buf_);
      skip_ws();
      expect(':');
      skip_ws();
      on_member(key);
      skip_ws();
      char c = peek();
      ++p_;
      if (c == '}') return true;
      if (c != ',') throw GiveUp{};
    }
  }

  template <class OnElement>
  std::size_t read_array(int depth, OnElement&& on_element) {
    if (depth > kMaxDepth) throw GiveUp{};
    counted();
    expect('[');
    skip_ws();
    if (peek() == ']') {
      ++p_;
      return 0;
    }
    std::size_t n = 0;
    for (;;) {
      skip_ws();
      on_element();
      ++n;
      skip_ws();
      char c = peek();
      ++p_;
      if (c == ']') return n;
      if (c != ',') throw GiveUp{};
    }
  }

  Shape read_response() {
    Shape s;
    s.present = true;
    // A repeated `response` replaces the earlier one and all it held.
    results_ = Shape{};
    rows_.clear();
    length_ = 0;
    total_ = {};
    if (peek() != '{') {
      s.empty = skip_value(1);
      s.is_array = false;
      return s;
    }
    s.is_object = true;
    s.empty = !read_object(1, [&](std::string_view key) {
      if (key == "totalRecords") {
        const char* from = p_;
        skip_value(2);
        total_ = std::string_view(from, static_cast<std::size_t>(p_ - from));
        return;
      }
      if (key != "results") return void(skip_value(2));
      if (stop_at_rows_) throw AtRows{};
      results_ = read_results();
    });
    return s;
  }

  Shape read_results() {
    Shape s;
    s.present = true;
    rows_.clear();
    length_ = 0;
    if (peek() != '[') {
      s.empty = skip_value(2);
      return s;
    }
    s.is_array = true;
    std::size_t seen = 0;
    length_ = read_array(2, [&] {
      if (++seen > max_rows_) throw GiveUp{};
      if (peek() == '{') {
        read_row();
      } else {
        skip_value(3);
      }
    });
    s.empty = length_ == 0;
    return s;
  }

  void read_row() {
    std::array<Scalar, kFieldCount> f{};
    counted();
    expect('{');
    skip_ws();
    if (peek() == '}') {
      ++p_;
    } else {
      for (std::size_t pos = 0;; ++pos) {
        skip_ws();
        const Field which = read_row_key(pos);
        skip_ws();
        expect(':');
        skip_ws();
        if (which != kOther) {
          f[which] = read_scalar(which);  // a repeated member replaces the earlier one
        } else if (peek() == '"') {
          counted();
          read_string(skip_buf_);
        } else {
          skip_value(4);
        }
        skip_ws();
        const char c = peek();
        ++p_;
        if (c == '}') break;
        if (c != ',') throw GiveUp{};
      }
    }
    IpRow r;
    r.ip = text_absent_empty(f[kIp]);
    r.repository_id = repo_id_;
    r.netbios = text_empty_empty(f[kNetbios]);
    r.dns = text_empty_empty(f[kDns]);
    r.macAddress = text_empty_empty(f[kMac]);
    r.os = text_empty_empty(f[kOsCpe].empty() ? f[kOs] : f[kOsCpe]);
    r.last_seen = std::max({to_int(f[kLastAuth]), to_int(f[kLastUnauth]), to_int(f[kLastSeen])});
    r.score = to_int(f[kScore]);
    r.severity_critical = to_int(f[kSevCritical]);
    r.severity_high = to_int(f[kSevHigh]);
    r.severity_medium = to_int(f[kSevMedium]);
    r.severity_low = to_int(f[kSevLow]);
    r.severity_info = to_int(f[kSevInfo]);
    rows_.push_back(std::move(r));
  }

  // The member name at position `pos` of a row. Rows repeat their members in
  // the same order, so the name the previous row had there is tried first,
  // byte for byte with its quotes: the same bytes are the same, valid name.
  Field read_row_key(std::size_t pos) {
    if (pos < layout_.size()) {
      const KeySeen& k = layout_[pos];
      if (static_cast<std::size_t>(end_ - p_) >= k.quoted.size() &&
          std::memcmp(p_, k.quoted.data(), k.quoted.size()) == 0) {
        p_ += k.quoted.size();
        return k.field;
      }
    }
    const char* start = p_;
    const Field which = field_of(read_string(key_buf_));
    KeySeen seen{std::string(start, p_), which};
    if (pos < layout_.size()) {
      layout_[pos] = std::move(seen);
    } else {
      layout_.push_back(std::move(seen));
    }
    return which;
  }

  // A scalar member value; its text stays valid until the row is converted.
  Scalar read_scalar(Field which) {
    Scalar v;
    counted();
    switch (peek()) {
      case '"':
        v.kind = Scalar::Str;
        v.s = read_string(field_buf_[which]);
        return v;
      case 't': literal("true"); v.kind = Scalar::True; return v;
      case 'f': literal("false"); v.kind = Scalar::False; return v;
      case 'n': literal("null"); v.kind = Scalar::Null; return v;
      default: read_integer(v); return v;
    }
  }

  // Skips any value; returns whether it is empty in the sense of the
  // conversion vocabulary (null, false, 0, "", [] or {}).
  bool skip_value(int depth) {
    const char c = peek();
    if (c != '{' && c != '[') counted();  // containers count themselves
    switch (c) {
      case '{': return !read_object(depth, [&](std::string_view) { skip_value(depth + 1); });
      case '[': return read_array(depth, [&] { skip_value(depth + 1); }) == 0;
      case '"': return read_string(skip_buf_).empty();
      case 't': literal("true"); return false;
      case 'f': literal("false"); return true;
      case 'n': literal("null"); return true;
      default: {
        Scalar v;
        read_integer(v);
        return v.empty();
      }
    }
  }

  void literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      throw GiveUp{};
    p_ += word.size();
  }

  // -?(0|[1-9][0-9]*), as the parser's integer types: negative numbers
  // signed, others unsigned. Fractions, exponents and integers beyond 64 bits
  // (which the parser turns into floats) are left to the tree reader.
  void read_integer(Scalar& v) {
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++p_;
    }
    const char* start = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') throw GiveUp{};
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) throw GiveUp{};
    std::size_t digits = static_cast<std::size_t>(p_ - start);
    if (digits > 18) throw GiveUp{};  // may not fit; rare enough for the slow road
    unsigned long long n = 0;
    for (const char* d = start; d != p_; ++d) n = n * 10 + static_cast<unsigned>(*d - '0');
    if (negative) {
      v.kind = Scalar::Int;
      v.i = -static_cast<long long>(n);
    } else {
      v.kind = Scalar::Uint;
      v.u = n;
    }
  }

  // A string token. Without escapes the text is a view of the reply; with
  // them it is decoded into `buf`. Control characters, invalid UTF-8 and
  // \u escapes other than plain ASCII are left to the tree reader.
  // Inlined: a reply is mostly short strings, and the call costs as much as the scan.
  __attribute__((always_inline)) std::string_view read_string(std::string& buf) {
    const char* q = p_;
    if (q == end_ || *q != '"') throw GiveUp{};
    const char* start = ++q;
    bool escaped = false;
    for (;;) {
      q = skip_plain(q);
      if (q == end_) throw GiveUp{};
      unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        q += 2;
        if (q > end_) throw GiveUp{};
        continue;
      }
      if (c < 0x20) throw GiveUp{};
      q += utf8_length(q);
    }
    p_ = q;
    std::string_view raw(start, static_cast<std::size_t>(q - start));
    ++p_;
    if (!escaped) return raw;
    return decode_escapes(raw, buf);
  }

  // The text of a string token with escapes, decoded into `buf`.
  __attribute__((noinline)) static std::string_view decode_escapes(std::string_view raw, std::string& buf) {
    buf.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        buf += raw[i];
        continue;
      }
      char e = raw[++i];
      switch (e) {
        case '"': buf += '"'; break;
        case '\\': buf += '\\'; break;
        case '/': buf += '/'; break;
        case 'b': buf += '\b'; break;
        case 'f': buf += '\f'; break;
        case 'n': buf += '\n'; break;
        case 'r': buf += '\r'; break;
        case 't': buf += '\t'; break;
        case 'u': buf += ascii_escape(raw.substr(i + 1)); i += 4; break;
        default: throw GiveUp{};
      }
    }
    return buf;
  }

  // The first byte from q on that is a quote, a backslash, a control
  // character or not ASCII; end_ when there is none. Strings are most of a
  // reply, so this runs sixteen bytes at a time where it can.
  __attribute__((always_inline)) const char* skip_plain(const char* q) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - q >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      // Signed: bytes of 0x80 and above count as below 0x20 too.
      const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                           _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(special);
      if (mask) return q + __builtin_ctz(static_cast<unsigned>(mask));
      q += 16;
    }
#endif
    while (q != end_) {
      const unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++q;
    }
    return q;
  }

  // \u00XX below 0x80 (what servers write for control characters and
  // quotes); every other code point goes through the tree reader.
  static char ascii_escape(std::string_view hex) {
    if (hex.size() < 4) throw GiveUp{};
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = hex[k];
      unsigned d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : 99;
      if (d > 15) throw GiveUp{};
      v = v * 16 + d;
    }
    if (v >= 0x80) throw GiveUp{};
    return static_cast<char>(v);
  }

  // Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), by
  // the same table as the JSON parser; anything else gives up.
  __attribute__((noinline)) std::size_t utf8_length(const char* p) const {
    auto at = [&](std::size_t k) -> unsigned {
      if (static_cast<std::size_t>(end_ - p) <= k) throw GiveUp{};
      return static_cast<unsigned char>(p[k]);
    };
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
      unsigned b = at(k);
      if (b < lo || b > hi) throw GiveUp{};
    };
    unsigned c = at(0);
    if (c >= 0xC2 && c <= 0xDF) {
      cont(1);
      return 2;
    }
    if (c == 0xE0) {
      cont(1, 0xA0, 0xBF), cont(2);
      return 3;
    }
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      cont(1), cont(2);
      return 3;
    }
    if (c == 0xED) {
      cont(1, 0x80, 0x9F), cont(2);
      return 3;
    }
    if (c == 0xF0) {
      cont(1, 0x90, 0xBF), cont(2), cont(3);
      return 4;
    }
    if (c >= 0xF1 && c <= 0xF3) {
      cont(1), cont(2), cont(3);
      return 4;
    }
    if (c == 0xF4) {
      cont(1, 0x80, 0x8F), cont(2), cont(3);
      return 4;
    }
    throw GiveUp{};
  }

  const char* p_;
  const char* end_;
  long long repo_id_;
  std::size_t max_rows_;
  std::size_t values_ = 0;
  bool top_is_object_ = false;
  Shape response_;
  Shape results_;
  std::vector<IpRow> rows_;
  std::size_t length_ = 0;
  std::string_view total_;  // the text of the last `totalRecords` of the response
  bool stop_at_rows_ = false;
  struct KeySeen {
    std::string quoted;  // the name's text as it stood in the reply, quotes included
    Field field;
  };
  std::vector<KeySeen> layout_;
  std::string key_buf_, skip_buf_;
  std::array<std::string, kFieldCount> field_buf_;
};

}  // namespace

SumipPage read_sumip_page(const std::string& text, long long repo_id, const std::string& path,
                          std::size_t max_rows) {
  Reader reader(text, repo_id, max_rows);
  try {
    reader.read();
  } catch (const GiveUp&) {
    return read_sumip_page_tree(text, repo_id, path, max_rows);
  }
  return std::move(reader).result(path);
}

std::optional<long long> stated_total_before_rows(const std::string& text) {
  return Reader(text, 0, kMaxPageRows).total_before_rows();
}

std::string too_many_rows(const std::string& path, std::size_t max_rows) {
  return "Unexpected reply to " + path + ": more than " + std::to_string(max_rows) + " rows in one page";
}

}  // namespace tallywick::sc
