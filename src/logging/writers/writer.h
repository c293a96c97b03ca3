// Writer: a destination of finished lines (the console, a file, a connection).
// The logger calls it from one writing thread at a time. write() takes one whole
// line; flush() pushes out what the writer buffers; close() releases what it
// holds. Each returns the failure, if any; the caller reports it and goes on.
// cancel() is the one call that may come from another thread.
// The logger hands a line over with writeLine(), which knows the line's level;
// a writer that marks lines by level (the console under the journal) says how
// in appendLine(), so that a writer in front of it (buffered) keeps the marks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logging/base/error.h"
#include "logging/base/log_level.h"

namespace logging {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::optional<Error> write(std::string_view line) = 0;
  // One line of `level`; the default writes it as it is.
  virtual std::optional<Error> writeLine(LogLevel, std::string_view line) { return write(line); }
  // Appends `line` to `out` as writeLine() would put it out.
  virtual void appendLine(std::string& out, LogLevel, std::string_view line) const { out.append(line); }
  virtual std::optional<Error> flush() { return std::nullopt; }
  virtual std::optional<Error> close() { return std::nullopt; }
  // From another thread, while write() may run: give up the line under way
  // and any later one as soon as possible (the process is stopping). The
  // default does nothing: the writer's own time-outs bound it.
  virtual void cancel() {}
  // True when each write() goes out as one message of its own (a datagram):
  // a writer in front (buffered) then hands lines over one by one.
  virtual bool keepsLinesApart() const { return false; }
};

}  // namespace logging
