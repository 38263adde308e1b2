#include "tallywick/audit/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tallywick/json_text.h"
#include "tallywick/paths.h"

namespace tallywick::audit {

std::string audit_line(const nlohmann::json& record) { return sorted_line(record) + "\n"; }

void _audit(nlohmann::json& record) {
  try {
    record["ts"] = utc_now_iso();
    std::string line = audit_line(record);
    std::string path = paths::audit_log_path().string();
    // O_APPEND and one write per line: parallel requests never interleave within a line.
    // A link planted in the log's place is refused, not followed; a FIFO without a reader does not block.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
  } catch (...) {
    // The record is lost; the page carries on.
  }
}

}  // namespace tallywick::audit
