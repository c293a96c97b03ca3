// ConsoleWriter: writes each line to standard output with one write(2) (going on
// after a short write), buffering nothing. It never closes the descriptor.
// When the descriptor is the journal's stream at construction (JOURNAL_STREAM,
// see journal_stream.h), every line begins with its syslog priority "<N>".
#pragma once

#include <unistd.h>

#include "logging/writers/writer.h"

namespace logging {

class ConsoleWriter : public Writer {
 public:
  explicit ConsoleWriter(int fd = STDOUT_FILENO);
  std::optional<Error> write(std::string_view line) override;
  std::optional<Error> writeLine(LogLevel level, std::string_view line) override;
  void appendLine(std::string& out, LogLevel level, std::string_view line) const override;

  bool marksPriorities() const { return journal_; }

 private:
  int fd_;
  bool journal_;
};

}  // namespace logging
