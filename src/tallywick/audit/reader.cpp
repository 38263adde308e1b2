#include "tallywick/audit/reader.h"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tallywick/json_depth.h"
#include "tallywick/text.h"

namespace tallywick::audit {

AuditLogText read_audit_log(const std::filesystem::path& path, bool as_text) {
  AuditLogText out;
  int fd;
  do {
    // Non-blocking: a FIFO in the log's place must not hang the page.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    out.exists = true;
    out.error = std::strerror(errno);
    return out;
  }
  out.exists = true;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    out.error = "not a regular file";
    return out;
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = std::strerror(errno);
      out.text.clear();
      break;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (as_text && !out.error && !text::is_valid_utf8(out.text))
    throw std::runtime_error("the audit log " + path.string() + " is not valid UTF-8");
  return out;
}

nlohmann::json parse_newest(const std::vector<std::string_view>& lines, std::size_t n) {
  nlohmann::json out = nlohmann::json::array();
  std::size_t first = lines.size() > n ? lines.size() - n : 0;
  for (std::size_t i = lines.size(); i > first; --i) {
    std::string_view line = lines[i - 1];
    // A line nested absurdly deep is unreadable like any other bad line.
    auto value = parse_json_bounded(line);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace tallywick::audit
