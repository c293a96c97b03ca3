// LogLevel: the six message levels (Trace..Critical) plus Off, which only
// appears in level filters. Names are those the line formats print.
#pragma once

#include <cstdint>
#include <string_view>

namespace logging {

enum class LogLevel : std::uint8_t { Trace = 0, Debug, Info, Warn, Error, Critical, Off };

// "Trace", "Debug", ... ; "WRONG_LOGLEVEL" outside the table.
std::string_view levelFullName(LogLevel l);
// "Trc", "Dbg", ...
std::string_view levelShortName(LogLevel l);
// "t", "d", ...
std::string_view levelShortestName(LogLevel l);

}  // namespace logging
