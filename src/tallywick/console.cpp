#include "tallywick/console.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tallywick/secret_scrub.h"

namespace tallywick {

void error_line(std::string line) {
  line = scrub_held(std::move(line));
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
