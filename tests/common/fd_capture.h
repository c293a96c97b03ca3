// FdCapture: sends a descriptor (standard output by default, or standard
// error) to an unlinked temporary file while it lives. text() reads what was
// written so far, waitFor() polls until a piece shows up, and finish() puts
// the original descriptor back and returns everything written meanwhile
// (later calls return the same text). The destructor restores the descriptor
// if finish() was not called. C streams are flushed at each step, so text
// written with printf is seen as well.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace testsupport {

class FdCapture {
 public:
  explicit FdCapture(int fd = STDOUT_FILENO);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // What was written so far; after finish(), everything that was written.
  std::string text() const;
  // Polls until text() contains piece; false after the timeout.
  bool waitFor(std::string_view piece,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Restores the descriptor and returns everything written to it meanwhile.
  std::string finish();

 private:
  void restore();

  int fd_;
  int saved_ = -1;
  int file_ = -1;
  std::string text_;  // filled by finish()
};

}  // namespace testsupport
