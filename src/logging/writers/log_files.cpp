#include "logging/writers/log_files.h"

#include "logging/writers/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace logging {

std::string parentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  std::string p(dir);
  if (p.back() != '/') p += '/';
  p += name;
  return p;
}

std::optional<Error> makeDirectoriesFor(const std::string& path, mode_t mode) {
  if (path.empty() || path == "." || path == "/") return std::nullopt;
  if (const int err = makeDirectories(path, mode); err != 0)
    return Error("mkdir " + path + ": " + std::strerror(err));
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

std::expected<std::string, ReadFailure> readWholeFile(const std::string& path, std::size_t maxSize) {
  // Non-blocking, so that a FIFO or a device in its place cannot hold the
  // caller; only a regular file (after links) is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(ReadFailure{true, errno});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(ReadFailure{true, err});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ReadFailure{true, EINVAL, true});
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    int err = n < 0 ? errno : 0;
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > maxSize) err = EFBIG;
    }
    if (err != 0) {
      ::close(fd);
      return std::unexpected(ReadFailure{false, err});
    }
    if (n == 0) break;
  }
  ::close(fd);
  return out;
}

}  // namespace logging
