#pragma once
// Reading the audit log back: the audit page, the diagnostics page and the
// diagnostics report all take it as UTF-8 text split into lines.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallywick::audit {

using nlohmann::json;

struct AuditLogText {
  bool exists = false;               // false: no log file at all
  std::optional<std::string> error;  // the operating system's description when reading failed
  std::string text;                  // the whole file when it was read
};

// Reads the whole log. A missing file and operating-system failures are
// reported in the result; with `as_text`, bytes that are not valid UTF-8 throw.
AuditLogText read_audit_log(const std::filesystem::path& path, bool as_text = true);

// The records of the last `n` lines that parse as JSON, newest first.
nlohmann::json parse_newest(const std::vector<std::string_view>& lines, std::size_t n);

}  // namespace tallywick::audit
