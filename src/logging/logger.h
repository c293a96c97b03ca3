// Logger: one configured logger: a level filter, an output tree and a kind.
//
// A synchronous logger writes each entry in the calling thread. An asynchronous
// loop logger queues entries for one worker thread, started at construction,
// which takes the oldest entry, writes it while holding the queue mutex, then
// removes it. An entry that finds kQueueLimit or more entries waiting prints the
// overflow notice on standard output and makes the calling thread write the
// whole queue first. flush() writes every queued entry in the calling thread and
// flushes the output tree. close() does the same, closes the output tree, marks
// the logger closed and ends the worker; later entries are dropped with an
// internal-error line. The destructor closes a logger that is still open.
//
// Contract of installLogger (log.h): a null logger is an error and changes
// nothing. Otherwise the current logger is flushed when it is the default logger,
// which stays alive and idle, and closed when it is any other; then the given
// logger becomes current.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/entry_queue.h"
#include "logging/error.h"
#include "logging/level_filter.h"
#include "logging/log_entry.h"
#include "logging/output.h"
#include "logging/writer.h"

namespace logging {

// The timed asynchronous kinds differ from AsyncLoop only by a pause of the
// worker after each entry, outside the queue mutex.
enum class LoggerKind : std::uint8_t { Sync, AsyncLoop };

struct LoggerOptions {
  // Runs on the worker thread before it takes its first entry.
  std::function<void()> workerStart;
};

class Logger {
 public:
  static constexpr std::size_t kQueueLimit = 10000;

  Logger(LoggerKind kind, LevelFilter filter, std::unique_ptr<Output> root,
         LoggerOptions options = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  LoggerKind kind() const { return kind_; }
  // The levels some rule of the filter can pass; others are dropped at the call.
  LevelSet usableLevels() const { return usable_; }

  // One log call: captures the caller's context and writes or queues the entry.
  void log(LogLevel level, const std::source_location& loc, std::vector<Operand>&& ops);
  void logFormat(LogLevel level, const std::source_location& loc, std::string_view format,
                 std::vector<Operand>&& ops);

  void flush();
  void close();
  bool closed() const;

 private:
  void submit(LogEntry&& entry);
  void writeEntry(const LogEntry& entry);
  void drainQueueLocked();  // queueMu_ held
  void workerLoop(std::function<void()> start);

  const LoggerKind kind_;
  const LevelFilter filter_;
  const LevelSet usable_;
  std::unique_ptr<Output> root_;

  mutable std::mutex mu_;  // the logger's mutex: log calls, flush and close
  bool closed_ = false;    // written under mu_ and queueMu_

  std::mutex queueMu_;
  std::atomic<int> enqueuers_{0};          // callers waiting for queueMu_
  std::atomic<std::size_t> queued_{0};     // queue_.size(), for a look without the lock
  std::condition_variable queueCv_;
  EntryQueue queue_;

  // Buffers of the writing thread: one writes at a time (under queueMu_ for the
  // asynchronous kind, under mu_ for the synchronous one).
  std::string message_;
  std::string line_;

  std::thread worker_;
};

// Builds a logger with one group holding `writers`, all with the line format
// `format`, passing `levels`. An error when the format does not compile.
std::expected<std::shared_ptr<Logger>, Error> makeLogger(
    LoggerKind kind, LevelSet levels, std::vector<std::shared_ptr<Writer>> writers,
    std::string_view format, LoggerOptions options = {});

// The built-in logger: asynchronous loop, every level, one console writer with
// the format "%Ns [%Level] %Msg%n". It exists before main runs and is never closed.
std::shared_ptr<Logger> defaultLogger();
// The logger the facade hands entries to.
std::shared_ptr<Logger> currentLogger();

}  // namespace logging
