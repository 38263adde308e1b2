#include "tallywick/audit/reader.h"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <stdexcept>

#include "tallywick/json_depth.h"
#include "tallywick/text.h"

namespace tallywick::audit {

namespace {

// Opens the log for reading, or says why not: a missing log is no error.
// Non-blocking: a FIFO in the log's place must not hang the page.
int open_log(const std::filesystem::path& path, bool& exists, std::optional<std::string>& error) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno != ENOENT) {
    exists = true;
    error = std::strerror(errno);
  }
  if (fd < 0) return fd;
  exists = true;
  // A directory reads as EISDIR later, as the reader words it; a FIFO or a device is no log.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    error = "not a regular file";
    return -1;
  }
  return fd;
}

}  // namespace

AuditLogText read_audit_log(const std::filesystem::path& path, bool as_text) {
  AuditLogText out;
  int fd = open_log(path, out.exists, out.error);
  if (fd < 0) return out;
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

AuditLogTail read_audit_tail(const std::filesystem::path& path, std::size_t keep) {
  AuditLogTail out;
  int fd = open_log(path, out.exists, out.error);
  if (fd < 0) return out;
  std::deque<std::string> kept;
  std::string line;
  bool bad_text = false;
  auto end_line = [&] {
    if (!text::is_valid_utf8(line)) bad_text = true;
    ++out.total_lines;
    if (keep == 0) {
      line.clear();
      return;
    }
    if (kept.size() == keep) kept.pop_front();
    kept.push_back(std::move(line));
    line.clear();
  };
  // Lines end at "\n", "\r" or "\r\n" (a pair may straddle two reads).
  bool after_cr = false;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (after_cr) {
        after_cr = false;
        if (c == '\n') {
          line.push_back(c);
          end_line();
          continue;
        }
        end_line();
      }
      line.push_back(c);
      if (c == '\n') end_line();
      else if (c == '\r') after_cr = true;
    }
  }
  ::close(fd);
  if (out.error) {
    out.total_lines = 0;
    return out;
  }
  if (after_cr || !line.empty()) end_line();
  if (bad_text) throw std::runtime_error("the audit log " + path.string() + " is not valid UTF-8");
  out.lines.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return out;
}

LogTailScan scan_lines_backwards(const std::filesystem::path& path,
                                 const std::function<bool(std::string_view line)>& on_line,
                                 std::uint64_t max_bytes, std::uint64_t stop_at) {
  LogTailScan out;
  int fd = open_log(path, out.exists, out.error);
  if (fd < 0) return out;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    out.error = std::strerror(errno);
    ::close(fd);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    // Worded as the whole-file reader's failure for the same file.
    out.error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    ::close(fd);
    return out;
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.dev = static_cast<std::uint64_t>(st.st_dev);
  out.ino = static_cast<std::uint64_t>(st.st_ino);

  constexpr std::uint64_t kBlock = 65536;
  std::string buf;  // the bytes [lo, hi) of the file; everything from hi on was given
  std::uint64_t lo = out.size, hi = out.size, read_total = 0;
  std::uint64_t clean_from = hi;  // [clean_from, content end) holds no line end: not searched again
  bool first = true;
  auto byte = [&](std::uint64_t at) { return buf[static_cast<std::size_t>(at - lo)]; };
  // Prepends the block before lo; false when the budget is spent or reading failed.
  auto more = [&]() {
    if (lo == 0 || read_total >= max_bytes) return false;
    std::uint64_t n = std::min(kBlock, lo);
    std::string block(static_cast<std::size_t>(n), '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, block.data() + got, n - got, static_cast<off_t>(lo - n + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        out.error = r < 0 ? std::strerror(errno) : "the log became shorter while it was read";
        return false;
      }
      got += static_cast<std::size_t>(r);
    }
    buf.insert(0, block);
    lo -= n;
    read_total += n;
    return true;
  };

  while (true) {
    if (hi <= stop_at || hi == 0) {
      if (first) out.lines_end = hi;  // nothing past stop_at: the file ends there
      out.reached_start = true;
      break;
    }
    if (lo == hi && !more()) break;
    // The line end of the line that ends at hi: "\r\n", "\n", "\r" or none (a final line).
    std::uint64_t end_len = 0;
    char last = byte(hi - 1);
    if (last == '\n') {
      if (hi >= 2 && lo == hi - 1 && !more()) break;
      end_len = hi >= 2 && byte(hi - 2) == '\r' ? 2 : 1;
    } else if (last == '\r') {
      end_len = 1;
    }
    const std::uint64_t content_end = hi - end_len;
    clean_from = std::min(clean_from, content_end);
    std::optional<std::uint64_t> start;
    while (true) {
      std::uint64_t j = clean_from;
      while (j > lo && byte(j - 1) != '\n' && byte(j - 1) != '\r') --j;
      if (j > lo) {
        start = j;
        break;
      }
      clean_from = lo;
      if (lo == 0) {
        start = 0;
        break;
      }
      if (!more()) break;
    }
    if (!start) break;
    if (first) {
      out.lines_end = end_len > 0 ? hi : *start;
      first = false;
    }
    if (*start < stop_at) {
      out.reached_start = true;
      break;
    }
    std::string_view line(buf.data() + (*start - lo), static_cast<std::size_t>(hi - *start));
    bool go_on = on_line(line);
    hi = *start;
    clean_from = hi;
    buf.resize(static_cast<std::size_t>(hi - lo));
    if (!go_on) {
      out.reached_start = hi <= stop_at;
      break;
    }
  }
  ::close(fd);
  return out;
}

namespace {

// Up to `n` bytes from the start of the file; empty when it cannot be read.
std::string first_bytes(const std::filesystem::path& path, std::size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out(n, '\0');
  ssize_t r;
  do {
    r = ::pread(fd, out.data(), n, 0);
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
  return out;
}

}  // namespace

std::optional<std::string> NewestLine::find(const std::filesystem::path& log) {
  constexpr std::size_t kHead = 256;
  std::lock_guard<std::mutex> lk(mutex_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string head = first_bytes(log, kHead);
    struct stat st{};
    // Only what was appended to the same file is new; a log cleared and begun again is searched whole.
    const bool resume = attempt == 0 && known_ && path_ == log.string() && ::stat(log.c_str(), &st) == 0 &&
                        static_cast<std::uint64_t>(st.st_dev) == dev_ && static_cast<std::uint64_t>(st.st_ino) == ino_ &&
                        static_cast<std::uint64_t>(st.st_size) >= searched_to_ && head.size() >= head_.size() &&
                        head.compare(0, head_.size(), head_) == 0;
    std::optional<std::string> found;
    LogTailScan scan = scan_lines_backwards(
        log,
        [&](std::string_view line) {
          if (!matches_(line)) return true;
          found = std::string(line);
          return false;
        },
        UINT64_MAX, resume ? searched_to_ : 0);
    if (!scan.exists || scan.error || (!found && !scan.reached_start)) {
      known_ = false;
      return std::nullopt;
    }
    if (resume && (scan.dev != dev_ || scan.ino != ino_)) continue;  // replaced between the two looks
    if (found || !resume) line_ = std::move(found);
    known_ = true;
    path_ = log.string();
    dev_ = scan.dev;
    ino_ = scan.ino;
    head_ = head.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(kHead, scan.lines_end)));
    searched_to_ = scan.lines_end;
    return line_;
  }
  known_ = false;
  return std::nullopt;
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
