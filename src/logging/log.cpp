#include "logging/log.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "gvar/gvar.h"
#include "logging/writers/console_writer.h"
#include "logging/base/internal_error.h"
#include "logging/format/line_format.h"
#include "logging/config/log_config.h"
#include "logging/core/logger.h"
#include "logging/base/spin_lock.h"
#include "logging/base/stop_deadline.h"

namespace logging {

namespace {

// The facade's state. It is never destroyed: the default logger's worker may
// still be waiting when the process exits.
struct Facade {
  std::mutex mu;  // held by every facade operation
  std::shared_ptr<Logger> defaultLogger;
  std::shared_ptr<Logger> current;
};

// The levels the current logger can pass, read without the facade mutex so that
// a call at a level nothing passes returns at once.
std::atomic<std::uint8_t> usableLevels{LevelSet::all().bits()};

Facade& facade() {
  static Facade* f = [] {
    startDirectory();  // fixes the working directory as found at start
    auto root = std::make_unique<Output>();
    root->addWriter(*LineFormat::compile(kDefaultFormat), std::make_shared<ConsoleWriter>());
    auto* state = new Facade;
    state->defaultLogger = std::make_shared<Logger>(LoggerKind::AsyncLoop,
                                                    LevelFilter(LevelSet::all()), std::move(root));
    state->current = state->defaultLogger;
    return state;
  }();
  return *f;
}

// The default logger exists before main runs.
[[maybe_unused]] const bool facadeReady = (facade(), true);

}  // namespace

std::shared_ptr<Logger> defaultLogger() { return facade().defaultLogger; }

std::shared_ptr<Logger> currentLogger() {
  Facade& f = facade();
  std::lock_guard lock(f.mu);
  return f.current;
}

namespace detail {

bool levelMayPass(LogLevel level) {
  return LevelSet::fromBits(usableLevels.load(std::memory_order_relaxed)).contains(level);
}

void submit(LogLevel level, const std::source_location& loc, std::vector<Operand>&& ops) {
  Facade& f = facade();
  lockBriefly(f.mu);
  std::lock_guard lock(f.mu, std::adopt_lock);
  f.current->log(level, loc, std::move(ops));
}

void submitFormat(LogLevel level, const std::source_location& loc, std::string_view format,
                  std::vector<Operand>&& ops) {
  Facade& f = facade();
  lockBriefly(f.mu);
  std::lock_guard lock(f.mu, std::adopt_lock);
  f.current->logFormat(level, loc, format, std::move(ops));
}

}  // namespace detail

void flushLog() {
  Facade& f = facade();
  std::lock_guard lock(f.mu);
  f.current->flush();
}

void shutdownLog(std::chrono::milliseconds budget) {
  setStopDeadline(StopClock::now() + budget);
  Facade& f = facade();
  std::lock_guard lock(f.mu);
  if (f.current == f.defaultLogger) {
    f.current->flush();
  } else {
    f.current->close();
  }
}

std::expected<std::shared_ptr<Logger>, Error> loadLoggerFromFile(std::string_view path) {
  return loadLoggerFromPath(path);
}

std::optional<Error> installLogger(std::shared_ptr<Logger> logger) {
  if (!logger) return Error("no logger to install");
  Facade& f = facade();
  std::lock_guard lock(f.mu);
  try {
    if (f.current == f.defaultLogger) {
      f.current->flush();  // it stays alive and idle
    } else if (f.current != logger) {
      f.current->close();
    }
  } catch (const std::exception& e) {
    reportInternalError(std::string("replacing the logger failed: ") + e.what());
  } catch (...) {
    reportInternalError("replacing the logger failed");
  }
  f.current = std::move(logger);
  usableLevels.store(f.current->usableLevels().bits(), std::memory_order_relaxed);
  return std::nullopt;
}

void configLog() {
  auto loaded = loadLoggerFromFile(gvar::CONFIG_LOG);
  (void)installLogger(loaded ? *loaded : nullptr);
  logTrace("log trace level");
}

}  // namespace logging
