#include "webserver/server_output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace webserver {

void writeStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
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
