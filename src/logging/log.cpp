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
  // Held only to read or replace `current`, never while writing: a log call
  // copies the pointer and hands its entry over without the lock.
  std::mutex mu;
  // Serialises installLogger and shutdownLog, which write out and close
  // loggers (and so may wait for an output); log calls never take it.
  std::mutex changeMu;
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

std::shared_ptr<Logger> snapshot(Facade& f) {
  lockBriefly(f.mu);
  std::lock_guard lock(f.mu, std::adopt_lock);
  return f.current;
}

void replaceCurrent(Facade& f, std::shared_ptr<Logger> logger) {
  std::lock_guard lock(f.mu);
  f.current = std::move(logger);
  usableLevels.store(f.current->usableLevels().bits(), std::memory_order_relaxed);
}

// Hands the entry to the current logger. A logger that an install closed
// meanwhile refuses it: then it goes to the logger that replaced it. Only a
// logger that is still current and closed (after shutdownLog) drops it, with
// an internal-error line.
void deliver(LogEntry&& entry) {
  Facade& f = facade();
  std::shared_ptr<Logger> logger = snapshot(f);
  for (;;) {
    if (!logger->usableLevels().contains(entry.level)) return;
    if (logger->accept(entry)) return;
    std::shared_ptr<Logger> now = snapshot(f);
    if (now == logger) {
      Logger::reportRefused(entry);
      return;
    }
    logger = std::move(now);
  }
}

}  // namespace

std::shared_ptr<Logger> defaultLogger() { return facade().defaultLogger; }

std::shared_ptr<Logger> currentLogger() { return snapshot(facade()); }

namespace detail {

bool levelMayPass(LogLevel level) {
  return LevelSet::fromBits(usableLevels.load(std::memory_order_relaxed)).contains(level);
}

void submit(LogLevel level, const std::source_location& loc, std::vector<Operand>&& ops) {
  deliver(LogEntry{level, CallerContext::capture(loc), std::move(ops), std::nullopt});
}

void submitFormat(LogLevel level, const std::source_location& loc, std::string_view format,
                  std::vector<Operand>&& ops) {
  deliver(LogEntry{level, CallerContext::capture(loc), std::move(ops), std::string(format)});
}

}  // namespace detail

void flushLog() { snapshot(facade())->flush(); }

void shutdownLog(std::chrono::milliseconds budget) {
  setStopDeadline(StopClock::now() + budget);
  Facade& f = facade();
  std::lock_guard change(f.changeMu);
  const std::shared_ptr<Logger> logger = snapshot(f);
  if (logger == f.defaultLogger) {
    logger->flush();
  } else {
    logger->close();
  }
}

std::expected<std::shared_ptr<Logger>, Error> loadLoggerFromFile(std::string_view path) {
  return loadLoggerFromPath(path);
}

std::optional<Error> installLogger(std::shared_ptr<Logger> logger) {
  if (!logger) return Error("no logger to install");
  Facade& f = facade();
  std::lock_guard change(f.changeMu);
  const std::shared_ptr<Logger> old = snapshot(f);
  const auto guarded = [](const char* what, auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      reportInternalError(std::string(what) + ": " + e.what());
    } catch (...) {
      reportInternalError(what);
    }
  };
  if (old == f.defaultLogger || old == logger) {
    // The default logger stays alive and idle: written out before the new
    // logger takes over, so that its lines come first.
    guarded("replacing the logger failed", [&] { old->flush(); });
    replaceCurrent(f, std::move(logger));
  } else {
    // Closed after the new logger took over: what log calls still gave it is
    // written by its close, or refused once it is closed and then handed to
    // the new logger.
    replaceCurrent(f, std::move(logger));
    guarded("replacing the logger failed", [&] { old->close(); });
  }
  return std::nullopt;
}

void configLog() {
  auto loaded = loadLoggerFromFile(gvar::CONFIG_LOG);
  (void)installLogger(loaded ? *loaded : nullptr);
  logTrace("log trace level");
}

}  // namespace logging
