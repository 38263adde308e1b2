// The audit log reader: any file splits into its lines without losing a
// byte, bad or absurdly deep lines are left out, and every record read back
// writes as a line that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tallywick/text.h"
#include "tallywick/json_depth.h"
#include "tallywick/json_text.h"
#include "tallywick/audit/writer.h"
#include "tallywick/audit/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Two decoders must agree on what is valid UTF-8.
  const bool valid = tallywick::text::is_valid_utf8(text);
  FUZZ_CHECK(valid == (tallywick::text::utf8_clean(text) == text), "UTF-8 validity");

  auto lines = tallywick::text::lines_with_ends(text);
  std::string joined;
  for (auto line : lines) {
    FUZZ_CHECK(!line.empty(), "no empty line");
    joined += line;
  }
  FUZZ_CHECK(joined == text, "the lines are the whole text");
  if (!valid) return 0;  // the pages refuse such a log as a whole

  nlohmann::json entries = tallywick::audit::parse_newest(lines, 200);
  FUZZ_CHECK(entries.size() <= lines.size(), "at most one record per line");
  for (const auto& entry : entries) {
    FUZZ_CHECK(!entry.is_discarded(), "records are values");
    (void)tallywick::safe_dump(entry);  // as the audit page shows it
    if (!entry.is_object()) continue;
    std::string line = tallywick::audit::audit_line(entry);
    FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, "one line");
    for (unsigned char c : line) FUZZ_CHECK(c < 0x80, "ASCII only");
    FUZZ_CHECK(tallywick::parse_json_bounded(line) == entry, "a written record reads back the same");
  }
  return 0;
}
