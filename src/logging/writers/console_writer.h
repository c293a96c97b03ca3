// ConsoleWriter: writes each line to standard output with one write(2) (going on
// after a short write), buffering nothing. It never closes the descriptor.
#pragma once

#include <unistd.h>

#include "logging/writers/writer.h"

namespace logging {

class ConsoleWriter : public Writer {
 public:
  explicit ConsoleWriter(int fd = STDOUT_FILENO) : fd_(fd) {}
  std::optional<Error> write(std::string_view line) override;

 private:
  int fd_;
};

}  // namespace logging
