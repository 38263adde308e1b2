#pragma once
// The append-only audit log (audit.jsonl): one JSON object per line.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tallywick::audit {

using nlohmann::json;

// The exact line written for a record (sorted members, ", "/": ", ASCII only), with its line feed.
std::string audit_line(const nlohmann::json& record);

// Sets record["ts"] to the current UTC time and appends the record as one
// whole line with a single write. Never throws: a record that cannot be
// written is counted in the append failure note below.
void _audit(nlohmann::json& record);

// Where a record could not be appended, and why.
struct AppendRefusal {
  std::string path;  // empty when the log's place was not even found
  std::string why;
};

// Like _audit, for a record that must exist before what it records is done
// (a deletion): nothing when it was written, else where and why it was not.
std::optional<AppendRefusal> _audit_first(nlohmann::json& record);

// Records this process could not append, so the pages can say so instead of
// the loss going unnoticed. Kept for the life of the process.
struct AppendFailure {
  long long lost = 0;         // records not written (a torn line counts as lost)
  std::string first_ts;       // when the first of them was lost
  std::string last_ts;        // when the last was lost
  std::string last_action;    // that record's action
  std::string last_error;     // why, in words
  std::string path;           // the log it was meant for, empty when its place was not found
  std::string last_ok_ts;     // the last append that worked after it, empty when none
};

// The note, when its records were meant for `log_path` (or for a log whose
// place could not even be found).
std::optional<AppendFailure> last_append_failure(const std::string& log_path);

// One plain sentence about the failure, the same on every page and report.
std::string append_failure_text(const AppendFailure& f);

}  // namespace tallywick::audit
