#include "tallywick/secret_scrub.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

namespace tallywick {
namespace {

constexpr std::uint32_t kNoChar = 0xFFFFFFFF;  // a byte that is no character of any key

struct Unit {
  std::uint32_t cp;
  std::size_t len;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One UTF-8 character from `next_byte`, which hands out bytes one by one
// (-1 when there are no more); kNoChar when the bytes are not one.
template <class Next>
std::uint32_t utf8_char(int lead, Next next_byte, int& taken) {
  taken = 1;
  int extra = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
  if (lead < 0x80) return static_cast<std::uint32_t>(lead);
  if (extra < 0 || lead > 0xF4) return kNoChar;
  std::uint32_t cp = static_cast<std::uint32_t>(lead) & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    int b = next_byte();
    if (b < 0 || (b & 0xC0) != 0x80) return kNoChar;
    cp = (cp << 6) | static_cast<std::uint32_t>(b & 0x3F);
    ++taken;
  }
  return cp;
}

std::uint32_t percent_byte(std::string_view t, std::size_t pos) {
  if (pos + 2 >= t.size() || t[pos] != '%') return kNoChar;
  int hi = hex_value(t[pos + 1]), lo = hex_value(t[pos + 2]);
  if (hi < 0 || lo < 0) return kNoChar;
  return static_cast<std::uint32_t>(hi * 16 + lo);
}

// The character that starts at `pos`, as any of the spellings gives it.
Unit decode_unit(std::string_view t, std::size_t pos) {
  const unsigned char c = static_cast<unsigned char>(t[pos]);
  if (c == '\\' && pos + 1 < t.size()) {
    char e = t[pos + 1];
    if (e == 'u' && pos + 5 < t.size()) {
      std::uint32_t v = 0;
      bool ok = true;
      for (std::size_t i = pos + 2; i < pos + 6 && ok; ++i) {
        int h = hex_value(t[i]);
        ok = h >= 0;
        v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
      }
      if (ok) return {v, 6};
    }
    switch (e) {
      case '"': case '\\': case '/': return {static_cast<std::uint32_t>(e), 2};
      case 'b': return {'\b', 2};
      case 'f': return {'\f', 2};
      case 'n': return {'\n', 2};
      case 'r': return {'\r', 2};
      case 't': return {'\t', 2};
      default: break;
    }
    return {c, 1};
  }
  if (c == '%' && pos + 2 < t.size()) {
    std::uint32_t lead = percent_byte(t, pos);
    if (lead != kNoChar) {
      if (lead < 0x80) return {lead, 3};
      std::size_t p = pos + 3;
      int taken = 0;
      std::uint32_t cp = utf8_char(static_cast<int>(lead), [&]() -> int {
        std::uint32_t b = percent_byte(t, p);
        if (b == kNoChar) return -1;
        p += 3;
        return static_cast<int>(b);
      }, taken);
      return {cp, cp == kNoChar ? 3 : static_cast<std::size_t>(taken) * 3};
    }
  }
  if (c >= 0x80) {
    std::size_t p = pos + 1;
    int taken = 0;
    std::uint32_t cp = utf8_char(c, [&]() -> int {
      if (p >= t.size()) return -1;
      return static_cast<unsigned char>(t[p++]);
    }, taken);
    return {cp, cp == kNoChar ? 1 : static_cast<std::size_t>(taken)};
  }
  return {c, 1};
}

// Characters that show as nothing: a key with them inside still reads as the key.
bool invisible(std::uint32_t cp) {
  return cp == 0x00AD || cp == 0x034F || cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0xFEFF;
}

std::uint32_t fold(std::uint32_t cp) { return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp; }

// A key as the characters it is matched by: letter case folded, invisible ones dropped.
std::vector<std::uint32_t> key_chars(std::string_view key) {
  std::vector<std::uint32_t> out;
  for (std::size_t pos = 0; pos < key.size();) {
    const unsigned char c = static_cast<unsigned char>(key[pos]);
    std::size_t p = pos + 1;
    int taken = 0;
    std::uint32_t cp = utf8_char(c, [&]() -> int {
      if (p >= key.size()) return -1;
      return static_cast<unsigned char>(key[p++]);
    }, taken);
    pos += cp == kNoChar ? 1 : static_cast<std::size_t>(taken);
    if (!invisible(cp)) out.push_back(fold(cp));
  }
  return out;
}

// Where the key spelled from `pos` ends, or npos when it is not there.
std::size_t match_end(std::string_view t, std::size_t pos, const std::vector<std::uint32_t>& key) {
  std::size_t p = pos;
  for (std::size_t i = 0; i < key.size();) {
    if (p >= t.size()) return std::string_view::npos;
    Unit u = decode_unit(t, p);
    if (i > 0 && invisible(u.cp)) {
      p += u.len;
      continue;
    }
    if (fold(u.cp) != key[i]) return std::string_view::npos;
    p += u.len;
    ++i;
  }
  return p;
}

}  // namespace

// Keys as matched, longest first, and the bytes a spelling of one of them can
// start with: a reply of megabytes is mostly bytes that start none.
struct PreparedKeys {
  std::vector<std::vector<std::uint32_t>> keys;
  std::array<bool, 256> starts{};
  // For a plain ASCII first byte, the plain ASCII bytes that may follow it.
  std::array<std::bitset<128>, 128> seconds{};

  bool empty() const { return keys.empty(); }
};

namespace {

using Prepared = PreparedKeys;

Prepared prepared(const std::vector<std::string>& keys) {
  Prepared out;
  for (const auto& k : keys) {
    auto chars = key_chars(k);
    if (!chars.empty()) out.keys.push_back(std::move(chars));
  }
  std::stable_sort(out.keys.begin(), out.keys.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  if (out.keys.empty()) return out;
  // An escape or a percent sign may spell any character.
  out.starts['\\'] = out.starts['%'] = true;
  auto both_cases = [](std::uint32_t c) {
    return std::array<std::uint32_t, 2>{c, c >= 'a' && c <= 'z' ? c - 32 : c};
  };
  for (const auto& key : out.keys) {
    const std::uint32_t first = key.front();
    if (first < 0x80) {
      for (std::uint32_t c : both_cases(first)) {
        out.starts[c] = true;
        if (key.size() == 1) out.seconds[c].set();
        else if (key[1] < 0x80)
          for (std::uint32_t n : both_cases(key[1])) out.seconds[c].set(n);
      }
    } else {
      // A character beyond ASCII (or a byte that is none) starts with a byte beyond it.
      for (int b = 0x80; b < 0x100; ++b) out.starts[b] = true;
    }
  }
  return out;
}

// The first key spelled at or after `pos`: where it starts and ends; npos when none is.
std::pair<std::size_t, std::size_t> find_key(std::string_view t, std::size_t pos, const Prepared& keys) {
  while (pos < t.size()) {
    const auto c = static_cast<unsigned char>(t[pos]);
    if (!keys.starts[c]) {
      ++pos;
      continue;
    }
    if (c < 0x80 && c != '\\' && c != '%' && pos + 1 < t.size()) {
      // Two plain bytes are two characters, neither of them invisible.
      const auto n = static_cast<unsigned char>(t[pos + 1]);
      if (n < 0x80 && n != '\\' && n != '%' && !keys.seconds[c].test(n)) {
        ++pos;
        continue;
      }
    }
    Unit u = decode_unit(t, pos);
    std::uint32_t first = fold(u.cp);
    for (const auto& key : keys.keys) {
      if (key.front() != first) continue;
      std::size_t end = match_end(t, pos, key);
      if (end != std::string_view::npos) return {pos, end};
    }
    // Byte by byte, not unit by unit: "%4" before a plain key must not hide it.
    ++pos;
  }
  return {std::string_view::npos, std::string_view::npos};
}

bool holds_key(std::string_view t, const Prepared& keys) {
  return !keys.empty() && find_key(t, 0, keys).first != std::string_view::npos;
}

std::string scrub_prepared(std::string text, const Prepared& keys) {
  if (keys.empty() || text.empty()) return text;
  std::string_view t(text);
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  for (std::size_t pos = 0; pos < t.size();) {
    std::size_t end;
    std::tie(pos, end) = find_key(t, pos, keys);
    if (pos == std::string_view::npos) break;
    if (!changed) out.reserve(t.size());
    changed = true;
    out.append(t.substr(copied, pos - copied));
    out += kRedacted;
    copied = pos = end;
  }
  if (!changed) return text;
  out.append(t.substr(copied));
  return out;
}

// Deeper values are refused rather than walked: no page or record nests so far,
// and the walk must not exhaust the stack.
constexpr int kMaxDepth = 1024;

template <class Json>
void scrub_json_prepared(Json& v, const Prepared& keys, int depth = 0) {
  if (depth > kMaxDepth) throw std::runtime_error("values nested too deep to be cleaned of keys");
  if (v.is_string()) {
    auto& s = v.template get_ref<std::string&>();
    s = scrub_prepared(std::move(s), keys);
  } else if (v.is_array()) {
    for (auto& member : v) scrub_json_prepared(member, keys, depth + 1);
  } else if (v.is_object()) {
    bool names_clean = true;
    for (auto it = v.begin(); it != v.end() && names_clean; ++it) names_clean = !holds_key(it.key(), keys);
    if (names_clean) {
      for (auto& member : v) scrub_json_prepared(member, keys, depth + 1);
      return;
    }
    // A name spelling a key: the object is rebuilt with its names cleaned.
    Json rebuilt = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      Json member = std::move(it.value());
      scrub_json_prepared(member, keys, depth + 1);
      rebuilt[scrub_prepared(it.key(), keys)] = std::move(member);
    }
    v = std::move(rebuilt);
  }
}

// The held keys: the stored settings' and those of each live client.
std::mutex held_mutex;
std::vector<std::string> stored_keys;                                 // guarded by held_mutex
std::vector<std::shared_ptr<const std::vector<std::string>>> clients;  // guarded by held_mutex
std::shared_ptr<const Prepared> snapshot = std::make_shared<const Prepared>();  // guarded by held_mutex

void rebuild_snapshot() {
  std::vector<std::string> all;
  auto add = [&all](const std::vector<std::string>& keys) {
    for (const auto& k : keys)
      if (k.size() >= kMinHeldKeyLength && std::find(all.begin(), all.end(), k) == all.end()) all.push_back(k);
  };
  add(stored_keys);
  for (const auto& c : clients) add(*c);
  snapshot = std::make_shared<const Prepared>(prepared(all));
}

std::shared_ptr<const Prepared> current() {
  std::lock_guard<std::mutex> lk(held_mutex);
  return snapshot;
}

}  // namespace

std::string scrub_keys(std::string text, const std::vector<std::string>& keys) {
  return scrub_prepared(std::move(text), prepared(keys));
}

KeyScrubber::KeyScrubber(const std::vector<std::string>& keys)
    : keys_(std::make_shared<const PreparedKeys>(prepared(keys))) {}

std::string KeyScrubber::scrub(std::string text) const { return scrub_prepared(std::move(text), *keys_); }

void KeyScrubber::scrub_json(nlohmann::ordered_json& value) const { scrub_json_prepared(value, *keys_); }

void scrub_keys_json(nlohmann::json& value, const std::vector<std::string>& keys) {
  scrub_json_prepared(value, prepared(keys));
}

void scrub_keys_json(nlohmann::ordered_json& value, const std::vector<std::string>& keys) {
  scrub_json_prepared(value, prepared(keys));
}

void hold_stored_keys(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lk(held_mutex);
  if (keys == stored_keys) return;
  stored_keys = keys;
  rebuild_snapshot();
}

HeldKeys::HeldKeys(const std::vector<std::string>& keys)
    : keys_(std::make_shared<const std::vector<std::string>>(keys)) {
  std::lock_guard<std::mutex> lk(held_mutex);
  clients.push_back(keys_);
  rebuild_snapshot();
}

HeldKeys::~HeldKeys() {
  std::lock_guard<std::mutex> lk(held_mutex);
  clients.erase(std::find(clients.begin(), clients.end(), keys_));
  rebuild_snapshot();
}

std::vector<std::string> held_keys() {
  std::lock_guard<std::mutex> lk(held_mutex);
  std::vector<std::string> all;
  for (const auto& k : stored_keys)
    if (k.size() >= kMinHeldKeyLength) all.push_back(k);
  for (const auto& c : clients)
    for (const auto& k : *c)
      if (k.size() >= kMinHeldKeyLength && std::find(all.begin(), all.end(), k) == all.end()) all.push_back(k);
  return all;
}

std::string scrub_held(std::string text) {
  auto keys = current();
  return scrub_prepared(std::move(text), *keys);
}

void scrub_held_json(nlohmann::json& value) {
  auto keys = current();
  if (!keys->empty()) scrub_json_prepared(value, *keys);
}

}  // namespace tallywick
