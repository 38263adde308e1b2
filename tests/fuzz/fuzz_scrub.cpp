// The key scrubber: a known secret, spelled character by character as the
// input chooses (plain, either letter case, \u escapes, percent-encoding,
// invisible characters between), amid text the input gives, never survives;
// and no input breaks the scrubber or makes it change clean text twice.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "tallywick/secret_scrub.h"

namespace {

const std::string kSecret = "Fake0Secret1Abcd9";  // made up
const std::string kAccess = "Fake0Access2Wxyz8";

const char* const kInvisible[] = {"\u200B", "\u00AD", "\u2060", "\uFEFF", "\\u200b", "%C2%AD", "\u200D"};

std::string spelled(const std::string& key, const std::uint8_t*& p, const std::uint8_t* end) {
  std::string out;
  char buf[16];
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    std::uint8_t choice = p < end ? *p++ : 0;
    if (i > 0 && (choice & 0x80)) out += kInvisible[(choice >> 4) % (sizeof kInvisible / sizeof *kInvisible)];
    switch (choice & 0x07) {
      case 1: out += static_cast<char>(std::toupper(c)); break;
      case 2: out += static_cast<char>(std::tolower(c)); break;
      case 3: std::snprintf(buf, sizeof buf, "\\u%04x", c); out += buf; break;
      case 4: std::snprintf(buf, sizeof buf, "\\u%04X", c); out += buf; break;
      case 5: std::snprintf(buf, sizeof buf, "%%%02X", c); out += buf; break;
      case 6: std::snprintf(buf, sizeof buf, "%%%02x", c); out += buf; break;
      default: out += static_cast<char>(c);
    }
  }
  return out;
}

bool holds_plain(std::string text, std::string key) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find(key) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> keys = {kAccess, kSecret};
  const std::string raw(reinterpret_cast<const char*>(data), size);

  // Any text: no crash, and what comes out is clean for good.
  std::string once = tallywick::scrub_keys(raw, keys);
  FUZZ_CHECK(tallywick::scrub_keys(once, keys) == once, "scrubbing twice changes nothing more");
  FUZZ_CHECK(!holds_plain(once, kSecret) && !holds_plain(once, kAccess), "no plain key survives");

  // The input as choices of a spelling, the rest as the text around it.
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + size;
  std::size_t cut = p < end ? *p++ : 0;
  std::string key = spelled(cut & 1 ? kAccess : kSecret, p, end);
  std::string rest(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
  cut = rest.empty() ? 0 : cut % (rest.size() + 1);
  std::string text = rest.substr(0, cut) + key + rest.substr(cut);
  std::string out = tallywick::scrub_keys(text, keys);
  FUZZ_CHECK(out != text, "a spelled key is found");
  FUZZ_CHECK(!holds_plain(out, kSecret) && !holds_plain(out, kAccess), "no plain key survives");
  FUZZ_CHECK(tallywick::scrub_keys(out, keys) == out, "scrubbing twice changes nothing more");
  return 0;
}
