#include "tallywick/audit/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tallywick/json_depth.h"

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
  if (as_text && !out.error && !is_valid_utf8(out.text))
    throw std::runtime_error("the audit log " + path.string() + " is not valid UTF-8");
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // stray continuation byte, overlong lead or beyond U+10FFFF
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // surrogates are not characters
    i += len;
  }
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      std::size_t end = i + 1;
      if (c == '\r' && end < n && text[end] == '\n') ++end;
      lines.push_back(text.substr(start, end - start));
      start = i = end;
    } else {
      ++i;
    }
  }
  if (start < n) lines.push_back(text.substr(start));
  return lines;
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
