// jsonConsoleLogger: a console logger apart from the facade. Each call writes one
// JSON object line to standard output, synchronously, under its own mutex:
// {"time":RFC3339 nano,"level":..,"prefix":"-","file":..,"line":..,"message":..}
// The level name is coloured only when standard output was a terminal at start.
// When standard output is the journal's stream (JOURNAL_STREAM), each line
// begins with its syslog priority: "<7>" DEBUG, "<6>" INFO, "<4>" WARN, "<3>" ERROR.
#pragma once

#include <chrono>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "logging/base/operand.h"

namespace logging {

class JsonConsoleLogger {
 public:
  enum class Level { Debug = 0, Info, Warn, Error };

  JsonConsoleLogger();
  // With the level name coloured or not, whatever standard output is, writing
  // to `fd`.
  explicit JsonConsoleLogger(bool color, int fd = 1);
  void log(Level level, std::vector<Operand> ops,
           std::source_location loc = std::source_location::current());
  void error(std::vector<Operand> ops, std::source_location loc = std::source_location::current()) {
    log(Level::Error, std::move(ops), loc);
  }

  // The line for the given pieces, without writing it (what log() writes).
  std::string formatLine(Level level, const std::string& message, const std::source_location& loc) const;
  // The same at the given time of the write.
  std::string formatLine(Level level, const std::string& message, const std::source_location& loc,
                         std::chrono::system_clock::time_point time) const;

 private:
  std::mutex mu_;
  bool color_;
  int fd_;
  bool journal_;
  Level minLevel_ = Level::Info;
};

extern JsonConsoleLogger jsonConsoleLogger;

}  // namespace logging
