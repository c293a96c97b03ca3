#include "logging/writers/console_writer.h"

#include <cstring>
#include <string>

#include "logging/base/internal_error.h"
#include "logging/base/journal_stream.h"

namespace logging {

ConsoleWriter::ConsoleWriter(int fd) : fd_(fd), journal_(connectedToJournal(fd)) {}

std::optional<Error> ConsoleWriter::writeLine(LogLevel level, std::string_view line) {
  if (!journal_) return write(line);
  std::string marked;
  marked.reserve(line.size() + 8);
  appendLine(marked, level, line);
  return write(marked);
}

void ConsoleWriter::appendLine(std::string& out, LogLevel level, std::string_view line) const {
  if (journal_) {
    appendWithPriority(out, journalPriority(level), line);
  } else {
    out.append(line);
  }
}

std::optional<Error> ConsoleWriter::write(std::string_view line) {
  if (const int err = writeAll(fd_, line); err != 0)
    return Error(std::string("console write: ") + std::strerror(err));
  return std::nullopt;
}

}  // namespace logging
