#include "logging/base/log_level.h"

#include <array>

namespace logging {

namespace {

constexpr std::array<std::string_view, 7> kFull{"Trace", "Debug", "Info", "Warn",
                                                "Error", "Critical", "Off"};
constexpr std::array<std::string_view, 7> kShort{"Trc", "Dbg", "Inf", "Wrn", "Err", "Crt", "Off"};
constexpr std::array<std::string_view, 7> kShortest{"t", "d", "i", "w", "e", "c", "o"};
constexpr std::string_view kWrong = "WRONG_LOGLEVEL";

std::string_view lookup(const std::array<std::string_view, 7>& table, LogLevel l) {
  const auto i = static_cast<std::size_t>(l);
  return i < table.size() ? table[i] : kWrong;
}

}  // namespace

std::string_view levelFullName(LogLevel l) { return lookup(kFull, l); }
std::string_view levelShortName(LogLevel l) { return lookup(kShort, l); }
std::string_view levelShortestName(LogLevel l) { return lookup(kShortest, l); }

}  // namespace logging
