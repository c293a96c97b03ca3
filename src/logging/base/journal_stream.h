// The journal's stream convention: a service under systemd whose standard
// output or error goes to the journal finds "<device>:<inode>" of that stream
// in the environment variable JOURNAL_STREAM. A line written there may begin
// with its syslog priority, "<N>", which the journal takes off and stores as
// the line's priority (sd-daemon(3)).
#pragma once

#include <string_view>

#include "logging/base/log_level.h"

namespace logging {

// True when `fd` is the stream JOURNAL_STREAM names (same device and inode).
bool connectedToJournal(int fd);

// The priority prefix of a level: "<7>" for Trace and Debug, "<6>" Info,
// "<4>" Warn, "<3>" Error, "<2>" Critical.
std::string_view journalPriority(LogLevel level);

// Appends `text` to `out` with `priority` at the start of each of its lines.
void appendWithPriority(std::string& out, std::string_view priority, std::string_view text);

}  // namespace logging
