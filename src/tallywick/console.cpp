#include "tallywick/console.h"

#include <unistd.h>

#include <cerrno>

namespace tallywick {

void error_line(std::string line) {
  // A decoded path may hold %0A: one failure is always one line.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  line += '\n';
  const char* data = line.data();
  std::size_t left = line.size();
  // One write: the kernel keeps it whole; the loop only finishes a short write.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tallywick
