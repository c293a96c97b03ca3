#include "stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  char path[] = "/tmp/corvelle-stdout-XXXXXX";
  file_ = ::mkostemp(path, O_CLOEXEC);
  ::unlink(path);
  saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  ::dup2(file_, 1);
}

StdoutCapture::~StdoutCapture() { release(); }

std::string StdoutCapture::release() {
  if (saved_ < 0) return text_;
  std::fflush(stdout);
  ::dup2(saved_, 1);
  ::close(saved_);
  saved_ = -1;
  ::lseek(file_, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
  ::close(file_);
  return text_;
}

}  // namespace testsupport
