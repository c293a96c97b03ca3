#include "logging/base/internal_error.h"

#include "logging/base/journal_stream.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace logging {

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void reportInternalError(std::string_view text) {
  std::string line;
  line.reserve(kShortName.size() + text.size() + 18);
  line += kShortName;
  line += " internal error: ";
  line += text;
  line += '\n';
  if (connectedToJournal(STDERR_FILENO)) {
    // The journal would store it at its default, info: "journalctl -p err" must find it.
    std::string marked;
    appendWithPriority(marked, journalPriority(LogLevel::Error), line);
    writeAll(STDERR_FILENO, marked);
    return;
  }
  writeAll(STDERR_FILENO, line);
}

}  // namespace logging
