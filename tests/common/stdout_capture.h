// StdoutCapture: sends descriptor 1 to a temporary file until release() (or
// destruction) puts the original back; text() returns what was written.
#pragma once

#include <string>

namespace testsupport {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  // Restores descriptor 1 and returns everything written meanwhile.
  std::string release();

 private:
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

}  // namespace testsupport
