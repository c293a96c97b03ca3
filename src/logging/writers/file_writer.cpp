#include "logging/writers/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/base/internal_error.h"

namespace logging {

int makeDirectories(const std::string& dir, unsigned mode) {
  if (dir.empty()) return 0;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/" ) continue;
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Error> FileWriter::open() {
  const std::size_t slash = path_.rfind('/');
  int err = 0;
  if (slash != std::string::npos && slash > 0) err = makeDirectories(path_.substr(0, slash), 0767);
  if (err == 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) err = errno;
  }
  if (err == 0) {
    openFailureReported_ = false;
    return std::nullopt;
  }
  if (openFailureReported_) return Error();  // already told; the line is dropped quietly
  openFailureReported_ = true;
  return Error("file writer: cannot open \"" + path_ + "\": " + std::strerror(err) +
               " (lines are dropped until it can be opened)");
}

std::optional<Error> FileWriter::write(std::string_view line) {
  if (fd_ < 0) {
    if (auto err = open()) {
      if (err->text.empty()) return std::nullopt;
      return err;
    }
  }
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    const int err = errno;
    // A full disk may take part of the line: cut the file back to where the
    // line began (appends leave the offset at the end of what was written).
    if (written > 0) {
      const off_t end = ::lseek(fd_, 0, SEEK_CUR);
      if (end >= static_cast<off_t>(written)) (void)::ftruncate(fd_, end - static_cast<off_t>(written));
    }
    return Error("file writer: cannot write to \"" + path_ + "\": " + std::strerror(err));
  }
  return std::nullopt;
}

std::optional<Error> FileWriter::close() {
  if (fd_ < 0) return std::nullopt;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR)
    return Error("file writer: cannot close \"" + path_ + "\": " + std::strerror(errno));
  return std::nullopt;
}

}  // namespace logging
