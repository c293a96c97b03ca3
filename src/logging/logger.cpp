#include "logging/logger.h"

#include <unistd.h>

#include <exception>

#include "logging/internal_error.h"
#include "logging/line_format.h"
#include "logging/spin_lock.h"

namespace logging {

namespace {

std::string overflowNotice() {
  return std::string(kShortName) + " queue overflow: more than " +
         std::to_string(Logger::kQueueLimit) + " messages in the queue. Flushing.\n";
}

}  // namespace

Logger::Logger(LoggerKind kind, LevelFilter filter, std::unique_ptr<Output> root,
               LoggerOptions options)
    : kind_(kind), filter_(filter), usable_(filter.usable()), root_(std::move(root)) {
  if (kind_ != LoggerKind::Sync)
    worker_ = std::thread(&Logger::workerLoop, this, std::move(options.workerStart));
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
  std::lock_guard lock(mu_);
  if (closed_) {
    std::string text = "the log queue is closed, cannot process the entry: level " +
                       std::to_string(static_cast<int>(entry.level)) + ", message \"";
    entry.appendMessage(text);
    text += '"';
    reportInternalError(text);
    return;
  }
  if (kind_ == LoggerKind::Sync) {
    writeEntry(entry);
    return;
  }
  // The worker lets an enqueuing caller take the queue before it takes the next entry.
  enqueuers_.fetch_add(1, std::memory_order_relaxed);
  lockBriefly(queueMu_);
  enqueuers_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard qlock(queueMu_, std::adopt_lock);
  if (queue_.size() >= kQueueLimit) {
    writeAll(STDOUT_FILENO, overflowNotice());
    drainQueueLocked();
  }
  queue_.push(std::move(entry));
  queued_.store(queue_.size(), std::memory_order_relaxed);
  queueCv_.notify_all();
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

void Logger::drainQueueLocked() {
  while (!queue_.empty()) {
    writeEntry(queue_.front());
    queue_.pop();
  }
  queued_.store(0, std::memory_order_relaxed);
}

void Logger::workerLoop(std::function<void()> start) {
  if (start) start();
  for (;;) {
    lockBriefly(queueMu_);
    std::unique_lock lock(queueMu_, std::adopt_lock);
    if (queue_.empty() && !closed_) {
      // Under a stream of calls the next entry is usually a moment away: look
      // for it before sleeping, which would cost the caller a wake-up.
      lock.unlock();
      for (int i = 0; i < 20000 && queued_.load(std::memory_order_relaxed) == 0 &&
                      enqueuers_.load(std::memory_order_relaxed) == 0;
           ++i) {
      }
      lockBriefly(queueMu_);
      lock = std::unique_lock(queueMu_, std::adopt_lock);
    }
    queueCv_.wait(lock, [this] { return !queue_.empty() || closed_; });
    if (closed_) return;
    writeEntry(queue_.front());
    queue_.pop();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    lock.unlock();
    for (int spins = 0; enqueuers_.load(std::memory_order_relaxed) > 0; ++spins) {
      if (spins >= 1000) std::this_thread::yield();
    }
  }
}

void Logger::flush() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (kind_ != LoggerKind::Sync) {
    std::lock_guard qlock(queueMu_);
    drainQueueLocked();
  }
  if (auto err = root_->flush()) reportInternalError(err->text);
}

void Logger::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    std::lock_guard qlock(queueMu_);
    drainQueueLocked();
    if (auto err = root_->close()) reportInternalError(err->text);  // flushes first
    closed_ = true;
    queueCv_.notify_all();
  }
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool Logger::closed() const {
  std::lock_guard lock(mu_);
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
