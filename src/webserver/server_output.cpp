#include "webserver/server_output.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "logging/core/logger.h"

namespace webserver {

namespace {

// Lines that a thread that must not wait could not write at once.
std::atomic<std::size_t> dropped{0};

void writeWaiting(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes text to standard output only as far as it takes it at once; false
// when it took nothing. Standard output is shared with the rest of the
// process, so its own flags stay as they are: a socket is written with
// MSG_DONTWAIT, a pipe or terminal through a second, non-blocking opening
// of it. A regular file takes everything at once.
bool writeWithoutWaiting(std::string_view text) {
  struct stat st{};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    writeWaiting(STDOUT_FILENO, text);
    return true;
  }
  int fd = STDOUT_FILENO;
  bool socket = S_ISSOCK(st.st_mode);
  if (!socket) {
    fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
  }
  bool wrote = false;
  while (!text.empty()) {
    const ssize_t n = socket ? ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                             : ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    wrote = true;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd != STDOUT_FILENO) ::close(fd);
  return wrote;
}

}  // namespace

void writeStdout(std::string_view text) {
  const bool mustNotWait = logging::threadMustNotWait();
  if (const std::size_t n = dropped.exchange(0, std::memory_order_relaxed); n != 0) {
    const std::string note = "http: " + std::to_string(n) + (n == 1 ? " line" : " lines") +
                             " dropped while standard output was blocked\n";
    if (!mustNotWait) {
      writeWaiting(STDOUT_FILENO, note);
    } else if (!writeWithoutWaiting(note)) {
      dropped.fetch_add(n + 1, std::memory_order_relaxed);
      return;
    }
  }
  if (!mustNotWait) {
    writeWaiting(STDOUT_FILENO, text);
    return;
  }
  if (!writeWithoutWaiting(text)) dropped.fetch_add(1, std::memory_order_relaxed);
}

void writeServerError(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 8);
  line.append("http: ");
  line.append(message);
  line.push_back('\n');
  writeStdout(line);
}

}  // namespace webserver
