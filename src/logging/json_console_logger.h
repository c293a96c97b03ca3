// jsonConsoleLogger: a console logger apart from the facade. Each call writes one
// JSON object line to standard output, synchronously, under its own mutex:
// {"time":RFC3339 nano,"level":..,"prefix":"-","file":..,"line":..,"message":..}
// The level name is coloured only when standard output was a terminal at start.
#pragma once

#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "logging/operand.h"

namespace logging {

class JsonConsoleLogger {
 public:
  enum class Level { Debug = 0, Info, Warn, Error };

  JsonConsoleLogger();
  void log(Level level, std::vector<Operand> ops,
           std::source_location loc = std::source_location::current());
  void error(std::vector<Operand> ops, std::source_location loc = std::source_location::current()) {
    log(Level::Error, std::move(ops), loc);
  }

  // The line for the given pieces, without writing it (what log() writes).
  std::string formatLine(Level level, const std::string& message, const std::source_location& loc) const;

 private:
  std::mutex mu_;
  bool color_;
  Level minLevel_ = Level::Info;
};

extern JsonConsoleLogger jsonConsoleLogger;

}  // namespace logging
