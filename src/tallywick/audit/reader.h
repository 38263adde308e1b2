#pragma once
// Reading the audit log back: the audit page, the diagnostics page and the
// diagnostics report all take it as UTF-8 text split into lines.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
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

// The log read as a stream: how many lines it holds and its last lines, as
// text::lines_with_ends splits them (line ends kept), oldest first.
struct AuditLogTail {
  bool exists = false;               // false: no log file at all
  std::optional<std::string> error;  // the operating system's description when reading failed
  std::size_t total_lines = 0;
  std::vector<std::string> lines;    // the last ones, at most as many as asked for
};

// Reads the log front to back, holding no more than the `keep` lines it gives
// (and the line being read), so a log of any size costs what is shown. Bytes
// that are not valid UTF-8 throw, as for read_audit_log.
AuditLogTail read_audit_tail(const std::filesystem::path& path, std::size_t keep);

// What a backward scan of the log found out about the file.
struct LogTailScan {
  bool exists = false;               // false: no log file at all
  std::optional<std::string> error;  // the operating system's description when reading failed
  std::uint64_t size = 0;            // the file's size when the scan began
  std::uint64_t dev = 0, ino = 0;    // which file it was
  std::uint64_t lines_end = 0;       // just past the last line end (a final line without one is not counted)
  bool reached_start = false;        // every line from `stop_at` on was given
};

// Gives the log's lines newest first, each with its line end as
// text::lines_with_ends splits them (a final line without one included),
// reading blocks from the end. Stops when `on_line` answers false, at the
// first line that begins before `stop_at`, or once about `max_bytes` were
// read (the line cut there is not given). No UTF-8 check: callers parse.
LogTailScan scan_lines_backwards(const std::filesystem::path& path,
                                 const std::function<bool(std::string_view line)>& on_line,
                                 std::uint64_t max_bytes = UINT64_MAX, std::uint64_t stop_at = 0);

// The newest line that `matches` accepts. Remembers, per log file, the line
// and how far it searched, so a later call reads only what was appended since.
class NewestLine {
 public:
  explicit NewestLine(std::function<bool(std::string_view line)> matches) : matches_(std::move(matches)) {}
  // Nothing when no line matches or the log is missing or unreadable.
  std::optional<std::string> find(const std::filesystem::path& log);

 private:
  std::function<bool(std::string_view)> matches_;
  std::mutex mutex_;
  bool known_ = false;          // the fields below describe a finished search
  std::string path_;  std::uint64_t dev_ = 0, ino_ = 0;
  std::string head_;            // the file's first bytes, telling a new log in the same place
  std::uint64_t searched_to_ = 0;  // every line before this offset was searched
  std::optional<std::string> line_;
};

// The records of the last `n` lines that parse as JSON, newest first.
nlohmann::json parse_newest(const std::vector<std::string_view>& lines, std::size_t n);

}  // namespace tallywick::audit
