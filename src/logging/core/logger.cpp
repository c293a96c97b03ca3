#include "logging/core/logger.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "logging/base/internal_error.h"
#include "logging/format/line_format.h"
#include "logging/base/spin_lock.h"

namespace logging {

namespace {

std::string overflowNotice(bool bytes, std::uint64_t held) {
  std::string text = std::string(kShortName) + " queue overflow: more than " +
                     (bytes ? std::to_string(Logger::kQueueBytes) + " bytes"
                            : std::to_string(Logger::kQueueLimit) + " messages") +
                     " in the queue. Flushing.";
  if (held > 0) text += " (" + std::to_string(held) + " more since the last notice)";
  return text + "\n";
}

thread_local bool mustNotWait = false;

}  // namespace

void setThreadMustNotWait(bool value) { mustNotWait = value; }
bool threadMustNotWait() { return mustNotWait; }

std::chrono::nanoseconds adaptivePause(std::chrono::nanoseconds min, std::chrono::nanoseconds max,
                                       std::uint32_t critMsgCount, std::size_t waiting) {
  if (critMsgCount == 0) return min;
  const double c = critMsgCount;
  const double n = std::min(waiting == 0 ? 0.0 : static_cast<double>(waiting - 1), c);
  const double lo = static_cast<double>(min.count());
  const double hi = static_cast<double>(max.count());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(lo + (hi - lo) * (c - n) / c));
}

Logger::Logger(LoggerKind kind, LevelFilter filter, std::unique_ptr<Output> root,
               LoggerOptions options)
    : kind_(kind),
      filter_(std::move(filter)),
      usable_(filter_.usable()),
      root_(std::move(root)),
      options_{{}, options.interval, options.minInterval, options.maxInterval,
               options.critMsgCount} {
  if (kind_ != LoggerKind::Sync) {
    worker_ = std::thread(&Logger::workerLoop, this, std::move(options.workerStart));
  } else {
    workerStart_ = std::move(options.workerStart);
  }
}

Logger::~Logger() {
  close();
  if (worker_.joinable()) worker_.join();
}

void Logger::log(LogLevel level, const std::source_location& loc, std::vector<Operand>&& ops) {
  if (!usable_.contains(level)) return;
  submit(LogEntry{level, CallerContext::capture(loc), std::move(ops), std::nullopt});
}

void Logger::logFormat(LogLevel level, const std::source_location& loc, std::string_view format,
                       std::vector<Operand>&& ops) {
  if (!usable_.contains(level)) return;
  submit(LogEntry{level, CallerContext::capture(loc), std::move(ops), std::string(format)});
}

void Logger::submit(LogEntry&& entry) {
  if (!accept(entry)) reportRefused(entry);
}

void Logger::reportRefused(const LogEntry& entry) {
  std::string text = "the log queue is closed, cannot process the entry: level " +
                     std::to_string(static_cast<int>(entry.level)) + ", message \"";
  entry.appendMessage(text);
  text += '"';
  reportInternalError(text);
}

bool Logger::accept(LogEntry& entry) {
  if (kind_ == LoggerKind::Sync && !mustNotWait) {
    lockBriefly(writeMu_);
    std::lock_guard wlock(writeMu_, std::adopt_lock);
    if (closed_) return false;
    writeEntry(entry);
    return true;
  }
  // From here on an asynchronous logger's queue, or a synchronous logger's
  // queue for threads that must not wait.
  entry.bytes = entry.weigh();
  lockBriefly(queueMu_);
  std::unique_lock qlock(queueMu_, std::adopt_lock);
  if (closed_) return false;
  if (mustNotWait && overflowing(entry.bytes)) {
    // Overflow on a thread that must not wait: the entry is dropped.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (kind_ == LoggerKind::Sync && !worker_.joinable()) {
    try {
      startWorker();
    } catch (const std::exception&) {
      // No thread to write it: counted like an entry that found the queue full.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  if (overflowing(entry.bytes)) {
    // Overflow: this caller writes the queue out itself. The write mutex comes
    // first in the lock order, and holding it keeps the worker from writing the
    // new entry before the old ones.
    qlock.unlock();
    std::lock_guard wlock(writeMu_);
    qlock.lock();
    if (closed_) return false;
    const bool overflow = overflowing(entry.bytes);
    const bool byBytes = overflow && queue_.size() < kQueueLimit;
    if (overflow) takeQueue();
    queuedBytes_ += entry.bytes;
    queue_.push(std::move(entry));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    qlock.unlock();
    queueCv_.notify_all();
    if (overflow) {
      tellOverflow(byBytes);
      writeDrained();
      reportDropped();
    }
    return true;
  }
  queuedBytes_ += entry.bytes;
  queue_.push(std::move(entry));
  queued_.store(queue_.size(), std::memory_order_relaxed);
  qlock.unlock();
  queueCv_.notify_all();
  return true;
}

void Logger::startWorker() {
  worker_ = std::thread(&Logger::workerLoop, this, std::move(workerStart_));
}

bool Logger::overflowing(std::size_t entryBytes) const {
  const bool side = kind_ == LoggerKind::Sync;
  const std::size_t limit = side ? kSideQueueLimit : kQueueLimit;
  const std::size_t bytes = side ? kSideQueueBytes : kQueueBytes;
  return queue_.size() >= limit || (!queue_.empty() && queuedBytes_ + entryBytes > bytes);
}

void Logger::tellOverflow(bool bytes) {
  const auto now = std::chrono::steady_clock::now();
  if (noticed_ && now - lastNotice_ < std::chrono::seconds(1)) {
    ++heldNotices_;
    return;
  }
  noticed_ = true;
  lastNotice_ = now;
  writeAll(STDOUT_FILENO, overflowNotice(bytes, std::exchange(heldNotices_, 0)));
}

void Logger::writeEntry(const LogEntry& entry) {
  try {
    if (!filter_.passes(entry.level, entry.context)) return;
    message_.clear();
    entry.appendMessage(message_);
    root_->write(LineRecord(entry.level, message_, entry.context), line_);
  } catch (const std::exception& e) {
    reportInternalError(std::string("writing a log entry failed: ") + e.what());
  } catch (...) {
    reportInternalError("writing a log entry failed");
  }
}

void Logger::reportDropped() {
  const std::size_t n = dropped_.exchange(0, std::memory_order_relaxed);
  if (n == 0) return;
  writeAll(STDOUT_FILENO, std::string(kShortName) + " queue overflow: " + std::to_string(n) +
                              (n == 1 ? " message" : " messages") + " dropped from threads that must not wait.\n");
}

void Logger::takeQueue() {
  draining_.swap(queue_);
  queued_.store(0, std::memory_order_relaxed);
  queuedBytes_ = 0;
}

void Logger::writeDrained() {
  while (!draining_.empty()) {
    writeEntry(draining_.front());
    draining_.pop();
  }
}

void Logger::drainQueue() {
  for (;;) {
    {
      std::lock_guard qlock(queueMu_);
      if (queue_.empty()) break;
      takeQueue();
    }
    writeDrained();
  }
  reportDropped();
}

void Logger::workerLoop(std::function<void()> start) {
  if (start) start();
  LogEntry entry;
  for (;;) {
    {
      lockBriefly(queueMu_);
      std::unique_lock lock(queueMu_, std::adopt_lock);
      if (queue_.empty() && !closed_) {
        // Under a stream of calls the next entry is usually a moment away: look
        // for it before sleeping, which would cost the caller a wake-up.
        lock.unlock();
        for (int i = 0; i < 20000 && queued_.load(std::memory_order_relaxed) == 0; ++i) {
        }
        lockBriefly(queueMu_);
        lock = std::unique_lock(queueMu_, std::adopt_lock);
      }
      queueCv_.wait(lock, [this] { return !queue_.empty() || closed_; });
      if (closed_) return;
    }
    std::size_t waiting;
    {
      std::lock_guard wlock(writeMu_);
      {
        std::lock_guard qlock(queueMu_);
        if (closed_) return;
        if (queue_.empty()) continue;  // a flush or an overflow wrote it meanwhile
        entry = std::move(queue_.front());
        queue_.pop();
        queuedBytes_ -= entry.bytes;
        waiting = queue_.size();
        queued_.store(waiting, std::memory_order_relaxed);
      }
      writeEntry(entry);
      if (waiting == 0) reportDropped();
    }
    entry = LogEntry{};
    pauseAfterEntry(waiting);
  }
}

void Logger::pauseAfterEntry(std::size_t waiting) {
  std::chrono::nanoseconds pause{0};
  if (kind_ == LoggerKind::AsyncTimer) {
    pause = options_.interval;
  } else if (kind_ == LoggerKind::Adaptive) {
    pause = adaptivePause(options_.minInterval, options_.maxInterval, options_.critMsgCount,
                          waiting);
  }
  if (pause <= std::chrono::nanoseconds::zero()) return;
  // Waiting releases the queue mutex: callers enqueue freely during the pause.
  std::unique_lock lock(queueMu_);
  pauseCv_.wait_for(lock, pause, [this] { return closed_; });
}

void Logger::flush() {
  std::lock_guard lock(mu_);
  std::lock_guard wlock(writeMu_);
  if (closed_) return;
  drainQueue();  // a synchronous logger's queue holds what threads that must not wait gave it
  if (auto err = root_->flush()) reportInternalError(err->text);
}

void Logger::close() {
  {
    std::lock_guard lock(mu_);
    std::lock_guard wlock(writeMu_);
    if (closed_) return;
    drainQueue();
    {
      // Entries accepted until now are written below; later ones are refused.
      std::lock_guard qlock(queueMu_);
      closed_ = true;
      takeQueue();
    }
    writeDrained();
    reportDropped();
    if (auto err = root_->close()) reportInternalError(err->text);  // flushes first
  }
  queueCv_.notify_all();
  pauseCv_.notify_all();
  // The worker is started only while the logger is open: it stays as it is now.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool Logger::closed() const {
  std::lock_guard lock(queueMu_);  // not mu_, which a close holds while it writes
  return closed_;
}

std::expected<std::shared_ptr<Logger>, Error> makeLogger(
    LoggerKind kind, LevelSet levels, std::vector<std::shared_ptr<Writer>> writers,
    std::string_view format, LoggerOptions options) {
  auto compiled = LineFormat::compile(format);
  if (!compiled) return std::unexpected(compiled.error());
  auto root = std::make_unique<Output>();
  for (auto& w : writers) root->addWriter(*compiled, std::move(w));
  return std::make_shared<Logger>(kind, LevelFilter(levels), std::move(root), std::move(options));
}

}  // namespace logging
