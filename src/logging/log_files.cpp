#include "logging/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace logging {

std::optional<Error> makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty() || path == "." || path == "/") return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return Error("mkdir " + path + ": " + std::strerror(ENOTDIR));
  }
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = makeDirectories(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return Error("mkdir " + path + ": " + std::strerror(errno));
  return std::nullopt;
}

mode_t currentUmask() {
  // /proc/self/status has a "Umask:" line since Linux 4.7; reading it leaves
  // the mask alone, which umask(2) cannot do without a window for other threads.
  mode_t m = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned v = 0;
      if (std::sscanf(line, "Umask: %o", &v) == 1) {
        m = static_cast<mode_t>(v);
        break;
      }
    }
    std::fclose(f);
  }
  return m;
}

void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace logging
