#include "main/pause.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace app {

void waitForEmptyLine(int fd) {
  std::string buf;
  buf.reserve(4096);
  size_t lineStart = 0;  // start of the line being assembled in buf
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of input (or failure): any text after the last line feed counts
      // as a last line, which ends the wait either way.
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
    for (;;) {
      const size_t lf = buf.find('\n', lineStart);
      if (lf == std::string::npos) break;
      size_t len = lf - lineStart;
      if (len >= kMaxPauseLine) return;  // the line does not fit the buffer
      if (len > 0 && buf[lf - 1] == '\r') --len;
      if (len == 0) return;
      lineStart = lf + 1;
    }
    // Drop consumed lines; keep the partial one.
    buf.erase(0, lineStart);
    lineStart = 0;
    if (buf.size() >= kMaxPauseLine) return;
  }
}

void Pause() {
  const std::string_view prompt = kPausePrompt;
  size_t done = 0;
  while (done < prompt.size()) {
    const ssize_t n = ::write(1, prompt.data() + done, prompt.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  waitForEmptyLine(0);
}

}  // namespace app
