// The process-wide logging facade. A log call hands an entry with the operands
// (composed later, when written) and the caller's source position to the
// current logger, and returns. logError and logErrorf also return an Error
// whose text is the composed message, whether or not the current logger lets
// Error through.
//
// The facade mutex guards only which logger is current: a log call holds it
// to copy that pointer, never while its entry is written or queued, so a
// thread that logs never waits behind another thread's writing (an event-loop
// thread, marked with setThreadMustNotWait, does not wait at all beyond that
// moment; see Logger for what the logger itself does). The writes of one
// logger are serialised by the logger. installLogger and shutdownLog, which
// write out and close loggers, are serialised by a second mutex that log calls
// never take. A log call that took the old logger just before an install
// replaced it still loses nothing: the old logger's close writes what it
// accepted, and an entry it refuses once closed goes to the new logger. Only
// after shutdownLog, when the current logger itself is closed, is an entry
// dropped, with an internal-error line.
//
// Usage:  logInfo("start!");  logWarn("...");  logError("runtime error:", err);
//         logging::Error e = logErrorf("%s读取配置失败:%s为空", path, name);
#pragma once

#include <chrono>
#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/error.h"
#include "logging/base/log_level.h"
#include "logging/base/operand.h"

namespace logging {

class Logger;

namespace detail {
// False when no rule of the current logger's filter can pass the level.
bool levelMayPass(LogLevel level);
void submit(LogLevel level, const std::source_location& loc, std::vector<Operand>&& ops);
void submitFormat(LogLevel level, const std::source_location& loc, std::string_view format,
                  std::vector<Operand>&& ops);
}  // namespace detail

// The first operand carries the caller's source position: its converting
// constructor's default argument is evaluated at the call site.
struct FirstOperand {
  template <class T>
  FirstOperand(T&& value, std::source_location loc = std::source_location::current())
      : op(std::forward<T>(value)), where(loc) {}
  Operand op;
  std::source_location where;
};

// The format text of logErrorf, carrying the caller's source position.
struct FormatText {
  template <class T>
    requires std::convertible_to<T, std::string_view>
  FormatText(const T& text, std::source_location loc = std::source_location::current())
      : format(text), where(loc) {}
  std::string_view format;
  std::source_location where;
};

namespace detail {
template <class... Args>
void logAt(LogLevel level, FirstOperand&& first, Args&&... rest) {
  if (!levelMayPass(level)) return;
  std::vector<Operand> ops;
  ops.reserve(1 + sizeof...(rest));
  ops.push_back(std::move(first.op));
  (ops.emplace_back(std::forward<Args>(rest)), ...);
  submit(level, first.where, std::move(ops));
}
}  // namespace detail

template <class... Args>
void logTrace(FirstOperand first, Args&&... rest) {
  detail::logAt(LogLevel::Trace, std::move(first), std::forward<Args>(rest)...);
}

template <class... Args>
void logInfo(FirstOperand first, Args&&... rest) {
  detail::logAt(LogLevel::Info, std::move(first), std::forward<Args>(rest)...);
}

template <class... Args>
void logWarn(FirstOperand first, Args&&... rest) {
  detail::logAt(LogLevel::Warn, std::move(first), std::forward<Args>(rest)...);
}

template <class... Args>
Error logError(FirstOperand first, Args&&... rest) {
  std::vector<Operand> ops;
  ops.reserve(1 + sizeof...(rest));
  ops.push_back(std::move(first.op));
  (ops.emplace_back(std::forward<Args>(rest)), ...);
  Error err(composeMessage(ops));
  if (detail::levelMayPass(LogLevel::Error)) detail::submit(LogLevel::Error, first.where, std::move(ops));
  return err;
}

// logError with no operands: an empty message.
inline Error logError(std::source_location loc = std::source_location::current()) {
  if (detail::levelMayPass(LogLevel::Error)) detail::submit(LogLevel::Error, loc, {});
  return Error();
}

template <class... Args>
Error logErrorf(FormatText format, Args&&... args) {
  std::vector<Operand> ops;
  ops.reserve(sizeof...(args));
  (ops.emplace_back(std::forward<Args>(args)), ...);
  Error err(formatMessage(format.format, ops));
  if (detail::levelMayPass(LogLevel::Error))
    detail::submitFormat(LogLevel::Error, format.where, format.format, std::move(ops));
  return err;
}

// Writes out every entry the current logger still holds and flushes its writers.
void flushLog();

// The process is stopping: writes out every entry the current logger holds,
// flushes its writers and closes them (a configured logger; the built-in one
// is only flushed), every wait for a peer ending within `budget` from now in
// all. Log calls after it are dropped with an internal-error line.
void shutdownLog(std::chrono::milliseconds budget);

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
using logging::logWarn;
