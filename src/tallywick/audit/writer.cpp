#include "tallywick/audit/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "tallywick/json_text.h"
#include "tallywick/paths.h"
#include "tallywick/secret_scrub.h"

namespace tallywick::audit {

namespace {

std::mutex failure_mutex;
std::optional<AppendFailure> failure;  // guarded by failure_mutex

void note_lost(const json& record, const std::string& path, const std::string& why) {
  std::string ts;
  try {
    ts = utc_now_iso();
  } catch (...) {
  }
  std::string action;
  if (record.is_object()) {
    auto it = record.find("action");
    if (it != record.end() && it->is_string()) action = it->get<std::string>();
  }
  std::lock_guard<std::mutex> lk(failure_mutex);
  // The note tells about one log: another place begins it afresh.
  if (!failure || failure->path != path) {
    failure.emplace();
    failure->path = path;
    failure->first_ts = ts;
  }
  ++failure->lost;
  failure->last_ts = ts;
  failure->last_action = action;
  failure->last_error = why;
  failure->path = path;
  failure->last_ok_ts.clear();
}

void note_ok(const std::string& ts) {
  std::lock_guard<std::mutex> lk(failure_mutex);
  if (failure) failure->last_ok_ts = ts;
}

std::string open_error(int err) {
  // O_NOFOLLOW answers ELOOP for a link in the log's place.
  if (err == ELOOP) return "the log's place holds a symbolic link, which is not followed";
  if (err == EISDIR) return "the log's place holds a directory";
  if (err == ENXIO) return "the log's place holds a pipe or device without a reader";
  return std::strerror(err);
}

}  // namespace

std::string audit_line(const nlohmann::json& record) { return sorted_line(record) + "\n"; }

namespace {

// Appends the record; why it could not, when it could not (noted as lost too).
std::optional<std::string> append(nlohmann::json& record, std::string& path) {
  auto lost = [&](std::string why) {
    note_lost(record, path, why);
    return std::optional<std::string>(std::move(why));
  };
  try {
    record["ts"] = utc_now_iso();
    // No key of the connection in any spelling, whatever the caller put in.
    scrub_held_json(record);
    std::string line = audit_line(record);
    path = paths::audit_log_path().string();
    // O_APPEND and one write per line: parallel requests never interleave within a line.
    // A link planted in the log's place is refused, not followed; a FIFO without a reader does not block.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return lost(open_error(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      // A pipe or device with a reader would take the line, but no log keeps it.
      ::close(fd);
      return lost("the log's place holds something other than a regular file");
    }
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (n < 0) return lost(std::strerror(err));
    if (static_cast<std::size_t>(n) < line.size())
      return lost("only part of the line was written (" + std::to_string(n) + " of " + std::to_string(line.size()) +
                  " bytes); the disk may be full");
    note_ok(record["ts"].get<std::string>());
    return std::nullopt;
  } catch (const std::exception& e) {
    return lost(e.what());
  } catch (...) {
    return lost("unknown error");
  }
}

}  // namespace

void _audit(nlohmann::json& record) {
  std::string path;
  append(record, path);
}

std::optional<AppendRefusal> _audit_first(nlohmann::json& record) {
  std::string path;
  auto why = append(record, path);
  if (!why) return std::nullopt;
  return AppendRefusal{path, *why};
}

std::optional<AppendFailure> last_append_failure(const std::string& log_path) {
  std::lock_guard<std::mutex> lk(failure_mutex);
  if (failure && !failure->path.empty() && failure->path != log_path) return std::nullopt;
  return failure;
}

std::string append_failure_text(const AppendFailure& f) {
  auto when = [](const std::string& ts) { return ts.size() >= 19 ? ts.substr(0, 10) + " " + ts.substr(11, 8) + " UTC" : ts; };
  std::string s = f.lost == 1 ? "1 audit record could not be written" : std::to_string(f.lost) + " audit records could not be written";
  s += " to " + (f.path.empty() ? std::string("the audit log") : f.path) + " since this program started";
  if (f.lost > 1) s += " (the first at " + when(f.first_ts) + ")";
  s += ". The last";
  if (!f.last_action.empty()) s += ", " + f.last_action + ",";
  s += " was lost at " + when(f.last_ts) + ": " + f.last_error + ".";
  if (f.last_ok_ts.empty())
    s += " Records are not being kept.";
  else
    s += " Appending has worked again since " + when(f.last_ok_ts) + "; the lost records are not in the log.";
  return s;
}

}  // namespace tallywick::audit
