#include "tallywick/file_replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace tallywick {

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// Twelve hex digits from the kernel's generator (time and pid when it fails).
std::string random_suffix() {
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<unsigned> counter{0};
    unsigned long long v = static_cast<unsigned long long>(::time(nullptr)) ^
                           (static_cast<unsigned long long>(::getpid()) << 20) ^ (++counter * 0x9E3779B97F4A7C15ULL);
    std::memcpy(bytes, &v, sizeof bytes);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// Makes the rename itself durable; failing that only costs durability.
void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void replace_file(const fs::path& target, std::string_view text, const char* what) {
  const fs::path dir = target.parent_path();
  // A temporary file of this save's own: parallel saves (two tabs, two
  // instances) never write into or rename each other's file, and a link
  // planted at the name is refused rather than followed.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = dir / (target.filename().string() + ".new." + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) throw_errno(std::string("cannot write ") + what, tmp);
  }
  // Exactly 0600 whatever the umask.
  (void)::fchmod(fd, 0600);

  auto fail = [&](const std::string& message, const fs::path& p, bool close_fd) {
    int e = errno;
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    errno = e;
    throw_errno(message, p);
  };
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("cannot write ") + what, tmp, true);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(std::string("cannot write ") + what, tmp, true);
  // The descriptor is gone after close() whatever it answers.
  if (::close(fd) != 0) fail(std::string("cannot write ") + what, tmp, false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail(std::string("cannot replace ") + what, target, false);
  sync_directory(dir);
}

int remove_leftover_replacements(const std::filesystem::path& target) {
  int removed = 0;
  try {
    const std::string prefix = target.filename().string() + ".new.";
    std::error_code ec;
    const auto cutoff = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10);
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) != 0 || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
      if (entry.last_write_time(ec) > cutoff || ec) continue;
      if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
  } catch (const std::exception&) {
    // No directory yet, or one that cannot be used: nothing left over to remove.
  }
  return removed;
}

}  // namespace tallywick
