// Logger: one configured logger: a level filter, an output tree and a kind.
//
// A synchronous logger writes each entry in the calling thread. An asynchronous
// logger queues entries for one worker thread, started at construction, which
// takes the oldest entry out of the queue and writes it. Two locks: the queue
// mutex covers only putting entries in and taking them out, so a caller never
// waits for a writer; the write mutex is held from taking an entry out until it
// is written, so lines keep their order and one writer runs at a time. (Lock
// order: write mutex, then queue mutex.) An entry that finds kQueueLimit or more
// entries waiting prints the overflow notice on standard output and makes the
// calling thread write the whole queue first.
//
// Threads that must not wait (setThreadMustNotWait: the event-loop threads,
// which must keep serving while standard output is stalled) take only the
// queue mutex, and only for one queue operation; they never write:
// - at an asynchronous logger's overflow their entry is dropped and counted;
// - a synchronous logger does not write their entry in their thread, which is
//   a departure from "synchronous" for them alone: it goes into a small queue
//   (kSideQueueLimit entries) written by a worker that the first such entry
//   starts, and when that queue is full it is dropped and counted.
// The count goes to standard output once the queue has drained. Other threads
// keep the behaviour above: they write inline at overflow, and a synchronous
// logger writes their entries in their own thread.
//
// flush() writes every queued entry in the calling thread and flushes the
// output tree: every entry queued before it is written when it returns.
// close() does the same, closes the output tree, marks the logger closed and
// ends the worker. An entry that reaches a closed logger is refused: accept()
// returns false and leaves it to the caller (the facade hands it to the logger
// that replaced this one); log() and logFormat() drop it with an
// internal-error line. An entry accepted before close() marked the logger
// closed is written by close(). The destructor closes a logger that is still
// open.
//
// The timed kinds pause the worker after each entry, holding no lock:
// AsyncTimer for a fixed interval, Adaptive for adaptivePause() of the number
// of entries still waiting. close() cuts a pause short.
//
// Contract of installLogger (log.h): a null logger is an error and changes
// nothing. Otherwise the current logger is flushed; then the given logger
// becomes current; then the old one is closed unless it is the default logger,
// which stays alive and idle. Entries that still reach the old logger are
// written by its close, or handed on to the new one.
#pragma once

#include <atomic>
#include <chrono>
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

#include "logging/core/entry_queue.h"
#include "logging/base/error.h"
#include "logging/core/level_filter.h"
#include "logging/core/log_entry.h"
#include "logging/core/output.h"
#include "logging/writers/writer.h"

namespace logging {

enum class LoggerKind : std::uint8_t { Sync, AsyncLoop, AsyncTimer, Adaptive };

struct LoggerOptions {
  // Runs on the worker thread before it takes its first entry.
  std::function<void()> workerStart;
  // AsyncTimer: the pause after each entry.
  std::chrono::nanoseconds interval{0};
  // Adaptive: the shortest and longest pause, and the queue length at which
  // the pause is shortest (above 0).
  std::chrono::nanoseconds minInterval{0};
  std::chrono::nanoseconds maxInterval{0};
  std::uint32_t critMsgCount = 1;
};

// The pause of an adaptive logger after an entry, when `waiting` entries are
// still queued after it: min + (max - min) * (c - min(n, c)) / c nanoseconds,
// in floating point, truncated, with n = waiting - 1 but never below 0 (so the
// pause never exceeds max).
std::chrono::nanoseconds adaptivePause(std::chrono::nanoseconds min, std::chrono::nanoseconds max,
                                       std::uint32_t critMsgCount, std::size_t waiting);

class Logger {
 public:
  static constexpr std::size_t kQueueLimit = 10000;
  static constexpr std::size_t kQueueBytes = 8u << 20;
  // The queue of a synchronous logger, for threads that must not wait.
  static constexpr std::size_t kSideQueueLimit = 1000;
  static constexpr std::size_t kSideQueueBytes = 1u << 20;

  Logger(LoggerKind kind, LevelFilter filter, std::unique_ptr<Output> root,
         LoggerOptions options = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  LoggerKind kind() const { return kind_; }
  // The levels some rule of the filter can pass; others are dropped at the call.
  LevelSet usableLevels() const { return usable_; }

  // One log call: captures the caller's context and writes or queues the
  // entry; a closed logger drops it with an internal-error line.
  void log(LogLevel level, const std::source_location& loc, std::vector<Operand>&& ops);
  void logFormat(LogLevel level, const std::source_location& loc, std::string_view format,
                 std::vector<Operand>&& ops);

  // Writes or queues the entry (or drops and counts it, see above); false when
  // the logger is closed, the entry then left as it was.
  bool accept(LogEntry& entry);
  // The internal-error line for an entry that a closed logger refused.
  static void reportRefused(const LogEntry& entry);

  void flush();
  void close();
  bool closed() const;

 private:
  void reportDropped();  // writeMu_ held
  void submit(LogEntry&& entry);
  void startWorker();    // queueMu_ held
  void writeEntry(const LogEntry& entry);  // writeMu_ held
  void drainQueue();                       // writeMu_ held, queueMu_ not
  void takeQueue();     // queueMu_ held: the queue moves into draining_
  void writeDrained();  // writeMu_ held, queueMu_ not: writes draining_ out
  void workerLoop(std::function<void()> start);
  void pauseAfterEntry(std::size_t waiting);
  bool overflowing(std::size_t entryBytes) const;  // queueMu_ held
  void tellOverflow(bool bytes);                   // writeMu_ held

  const LoggerKind kind_;
  const LevelFilter filter_;
  const LevelSet usable_;
  std::unique_ptr<Output> root_;

  mutable std::mutex mu_;  // the logger's mutex: flush and close (log calls do not take it)
  bool closed_ = false;    // written with mu_, writeMu_ and queueMu_ held; read under any

  const LoggerOptions options_;
  std::function<void()> workerStart_;  // a synchronous logger's, until its worker starts

  std::mutex writeMu_;     // held while an entry is taken out and written, or the tree flushed
  EntryQueue draining_;    // under writeMu_: entries taken out for a drain
  std::string message_;    // under writeMu_: buffers of the writing thread
  std::string line_;
  std::chrono::steady_clock::time_point lastNotice_{};  // under writeMu_
  bool noticed_ = false;                                // under writeMu_
  std::uint64_t heldNotices_ = 0;                       // under writeMu_

  mutable std::mutex queueMu_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for a look without the lock
  std::atomic<std::size_t> dropped_{0};  // entries of threads that must not wait, dropped at overflow
  std::condition_variable queueCv_;     // an entry arrived, or the logger closed
  std::condition_variable pauseCv_;     // the logger closed (ends a pause)
  EntryQueue queue_;
  std::size_t queuedBytes_ = 0;         // under queueMu_: what the entries in queue_ weigh

  std::thread worker_;  // a synchronous logger's is started under queueMu_
};

// Builds a logger with one group holding `writers`, all with the line format
// `format`, passing `levels`. An error when the format does not compile.
std::expected<std::shared_ptr<Logger>, Error> makeLogger(
    LoggerKind kind, LevelSet levels, std::vector<std::shared_ptr<Writer>> writers,
    std::string_view format, LoggerOptions options = {});

// Marks the calling thread as one that must never wait for log output (see
// Logger). For the threads of an event loop.
void setThreadMustNotWait(bool mustNotWait);
bool threadMustNotWait();

// The built-in logger: asynchronous loop, every level, one console writer with
// the format "%Ns [%Level] %Msg%n". It exists before main runs and is never closed.
std::shared_ptr<Logger> defaultLogger();
// The logger the facade hands entries to.
std::shared_ptr<Logger> currentLogger();

}  // namespace logging
