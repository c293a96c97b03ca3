// The process-wide logging facade. Every log call takes the facade mutex, hands
// an entry with the operands (composed later, when written) and the caller's
// source position to the current logger, and returns. logError and logErrorf
// also return an Error whose text is the composed message, whether or not the
// current logger lets Error through.
//
// Usage:  logInfo("start!");  logError("runtime error:", err);
//         logging::Error e = logErrorf("%s读取配置失败:%s为空", path, name);
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/error.h"
#include "logging/log_level.h"
#include "logging/operand.h"

namespace logging {

class Logger;

namespace detail {
// False when no rule of the current logger's filter can pass the level.
bool levelMayPass(LogLevel level);
void submit(LogLevel level, const std::source_location& loc, std::vector<Operand>&& ops);
void submitFormat(LogLevel level, const std::source_location& loc, std::string_view format,
                  std::vector<Operand>&& ops);
}  // namespace detail

template <class... Args>
struct logTrace {
  explicit logTrace(Args&&... args, std::source_location loc = std::source_location::current()) {
    if (detail::levelMayPass(LogLevel::Trace))
      detail::submit(LogLevel::Trace, loc, {Operand(std::forward<Args>(args))...});
  }
};
template <class... Args>
logTrace(Args&&...) -> logTrace<Args...>;

template <class... Args>
struct logInfo {
  explicit logInfo(Args&&... args, std::source_location loc = std::source_location::current()) {
    if (detail::levelMayPass(LogLevel::Info))
      detail::submit(LogLevel::Info, loc, {Operand(std::forward<Args>(args))...});
  }
};
template <class... Args>
logInfo(Args&&...) -> logInfo<Args...>;

template <class... Args>
struct logError {
  explicit logError(Args&&... args, std::source_location loc = std::source_location::current()) {
    std::vector<Operand> ops{Operand(std::forward<Args>(args))...};
    error = Error(composeMessage(ops));
    if (detail::levelMayPass(LogLevel::Error)) detail::submit(LogLevel::Error, loc, std::move(ops));
  }
  operator Error() const { return error; }
  Error error;
};
template <class... Args>
logError(Args&&...) -> logError<Args...>;

template <class... Args>
struct logErrorf {
  explicit logErrorf(std::string_view format, Args&&... args,
                     std::source_location loc = std::source_location::current()) {
    std::vector<Operand> ops{Operand(std::forward<Args>(args))...};
    error = Error(formatMessage(format, ops));
    if (detail::levelMayPass(LogLevel::Error))
      detail::submitFormat(LogLevel::Error, loc, format, std::move(ops));
  }
  operator Error() const { return error; }
  Error error;
};
template <class... Args>
logErrorf(std::string_view, Args&&...) -> logErrorf<Args...>;

// Writes out every entry the current logger still holds and flushes its writers.
void flushLog();

// Builds a logger from a log configuration file; does not install it.
std::expected<std::shared_ptr<Logger>, Error> loadLoggerFromFile(std::string_view path);

// Makes the logger current (see the contract in logger.h); an error without one.
std::optional<Error> installLogger(std::shared_ptr<Logger> logger);

// Start-up step: load CONFIG_LOG, install it or silently keep defaultLogger,
// then log the Trace line "log trace level".
void configLog();

}  // namespace logging

// The facade names are used unqualified throughout the service.
using logging::logError;
using logging::logErrorf;
using logging::logInfo;
using logging::logTrace;
