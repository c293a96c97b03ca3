#include "fd_capture.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testsupport {

FdCapture::FdCapture(int fd) : fd_(fd) {
  std::fflush(nullptr);
  char path[] = "/tmp/corvelle-capture-XXXXXX";
  file_ = ::mkostemp(path, O_CLOEXEC);
  if (file_ < 0) throw std::system_error(errno, std::generic_category(), "mkostemp");
  ::unlink(path);
  // The saved copy stays above the standard descriptors.
  saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || ::dup2(file_, fd_) < 0) {
    const int err = errno;
    if (saved_ >= 0) ::close(saved_);
    ::close(file_);
    throw std::system_error(err, std::generic_category(), "capturing a descriptor");
  }
}

FdCapture::~FdCapture() {
  restore();
  if (file_ >= 0) ::close(file_);
}

std::string FdCapture::text() const {
  if (file_ < 0) return text_;
  std::fflush(nullptr);
  std::string out;
  char chunk[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(file_, chunk, sizeof chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

bool FdCapture::waitFor(std::string_view piece, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (text().find(piece) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string FdCapture::finish() {
  if (file_ < 0) return text_;
  restore();
  text_ = text();
  ::close(file_);
  file_ = -1;
  return text_;
}

void FdCapture::restore() {
  if (saved_ < 0) return;
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace testsupport
