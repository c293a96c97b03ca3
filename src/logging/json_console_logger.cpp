#include "logging/json_console_logger.h"

#include <unistd.h>

#include <string_view>

#include "logging/base/caller_context.h"
#include "logging/base/internal_error.h"
#include "logging/base/journal_stream.h"
#include "logging/format/quoted_text.h"
#include "logging/format/rfc3339.h"

namespace logging {

namespace {

std::string_view levelName(JsonConsoleLogger::Level level) {
  switch (level) {
    case JsonConsoleLogger::Level::Debug: return "DEBUG";
    case JsonConsoleLogger::Level::Info: return "INFO";
    case JsonConsoleLogger::Level::Warn: return "WARN";
    case JsonConsoleLogger::Level::Error: return "ERROR";
  }
  return "-";
}

std::string_view priority(JsonConsoleLogger::Level level) {
  switch (level) {
    case JsonConsoleLogger::Level::Debug: return "<7>";
    case JsonConsoleLogger::Level::Info: return "<6>";
    case JsonConsoleLogger::Level::Warn: return "<4>";
    case JsonConsoleLogger::Level::Error: return "<3>";
  }
  return "<6>";
}

std::string_view colourCode(JsonConsoleLogger::Level level) {
  switch (level) {
    case JsonConsoleLogger::Level::Debug: return "34";
    case JsonConsoleLogger::Level::Info: return "32";
    case JsonConsoleLogger::Level::Warn: return "33";
    case JsonConsoleLogger::Level::Error: return "31";
  }
  return "0";
}

}  // namespace

JsonConsoleLogger jsonConsoleLogger;

JsonConsoleLogger::JsonConsoleLogger() : JsonConsoleLogger(::isatty(STDOUT_FILENO) == 1) {}

JsonConsoleLogger::JsonConsoleLogger(bool color, int fd)
    : color_(color), fd_(fd), journal_(connectedToJournal(fd)) {}

void JsonConsoleLogger::log(Level level, std::vector<Operand> ops, std::source_location loc) {
  if (level < minLevel_) return;
  const std::string message = composeMessage(ops);
  std::lock_guard lock(mu_);
  std::string line = formatLine(level, message, loc);
  if (journal_) line.insert(0, priority(level));
  writeAll(fd_, line);
}

std::string JsonConsoleLogger::formatLine(Level level, const std::string& message,
                                          const std::source_location& loc) const {
  return formatLine(level, message, loc, std::chrono::system_clock::now());
}

std::string JsonConsoleLogger::formatLine(Level level, const std::string& message,
                                          const std::source_location& loc,
                                          std::chrono::system_clock::time_point time) const {
  std::string line = "{\"time\":\"";
  line += formatRfc3339Nano(time);
  line += "\",\"level\":\"";
  if (color_) {
    line += "\x1b[";
    line += colourCode(level);
    line += 'm';
    line += levelName(level);
    line += "\x1b[0m";
  } else {
    line += levelName(level);
  }
  line += "\",\"prefix\":\"-\",\"file\":\"";
  line += lastPathComponent(loc.file_name());
  line += "\",\"line\":\"";
  line += std::to_string(loc.line());
  line += "\",\"message\":";
  appendQuoted(line, message);
  line += "}\n";
  return line;
}

}  // namespace logging
