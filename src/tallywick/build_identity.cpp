/*
 * Turns a text of key=value lines, compiled in when the build defines one, into the product,
 * version, commit and build time the program reports. The parser takes all three values from the
 * record or none of them, and the result is worked out once, on first use, and shared from then
 * on.
 */
#include "tallywick/build_identity.h"

#include <map>

#if defined(TALLYWICK_HAVE_BUILD_RECORD)
#include "build_record.h"
#endif

namespace tallywick {
namespace {
#if defined(TALLYWICK_RECORD_TEXT)
constexpr std::optional<std::string_view> kRecord = std::string_view(TALLYWICK_RECORD_TEXT);
#else
constexpr std::optional<std::string_view> kRecord = std::nullopt;
#endif
}  // namespace

BuildIdentity identity_from_record(std::optional<std::string_view> record) {
  BuildIdentity fallback{std::string(PRODUCT), "0.1.0-dev", "local", "unbuilt"};
  if (!record) return fallback;
  std::map<std::string, std::string, std::less<>> values;
  std::string_view rest = *record;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first '=' splits, so "version=1=2" stores "1=2"; a repeated key keeps its last
    // value.
    values[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  auto get = [&](std::string_view k) -> std::string {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  };
  BuildIdentity id{std::string(PRODUCT), get("version"), get("commit"), get("built_at")};
  if (id.version.empty() || id.commit.empty() || id.built_at.empty()) return fallback;
  return id;
}

const BuildIdentity& build_identity() {
  static const BuildIdentity id = identity_from_record(kRecord);
  return id;
}

}  // namespace tallywick
