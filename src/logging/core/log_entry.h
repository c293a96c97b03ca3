// LogEntry: one log call on its way to the writers: the level, the caller's
// context and the message, kept as the operands (and the printf-style format of
// a formatted call) so that the text is composed only when the entry is written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "logging/base/caller_context.h"
#include "logging/base/log_level.h"
#include "logging/base/operand.h"

namespace logging {

struct LogEntry {
  LogLevel level = LogLevel::Info;
  CallerContext context{};
  std::vector<Operand> operands;
  std::optional<std::string> format;  // present for a formatted call
  std::size_t bytes = 0;              // what it holds, about; set when queued

  // About the memory the entry holds: its texts and a fixed part.
  std::size_t weigh() const {
    std::size_t n = sizeof(LogEntry) + (format ? format->size() : 0);
    for (const Operand& op : operands) n += sizeof(Operand) + op.text().size();
    return n;
  }

  // Appends the message text to `out`.
  void appendMessage(std::string& out) const {
    if (format) {
      appendFormattedMessage(out, *format, operands);
    } else {
      appendComposedMessage(out, operands);
    }
  }
};

}  // namespace logging
