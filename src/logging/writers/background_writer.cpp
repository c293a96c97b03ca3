#include "logging/writers/background_writer.h"

#include "logging/base/internal_error.h"

namespace logging {

BackgroundWriter::BackgroundWriter(std::unique_ptr<Writer> inner, BackgroundOptions options)
    : opt_(std::move(options)), inner_(std::move(inner)) {
  thread_ = std::thread(&BackgroundWriter::run, this);
}

BackgroundWriter::~BackgroundWriter() { (void)close(); }

std::optional<Error> BackgroundWriter::write(std::string_view line) {
  std::unique_lock lock(mu_);
  if (closed_) return Error(opt_.name + ": closed");
  if (queue_.size() >= opt_.capacity) {
    if (dropped_++ == 0)
      return Error(opt_.name + ": " + std::to_string(opt_.capacity) +
                   " lines wait for a slow peer; lines are dropped until it catches up");
    return std::nullopt;
  }
  const std::uint64_t dropped = std::exchange(dropped_, 0);
  queue_.emplace_back(line);
  lock.unlock();
  work_.notify_one();
  if (dropped > 0)
    reportInternalError(opt_.name + ": the peer caught up; " + std::to_string(dropped) +
                        (dropped == 1 ? " line" : " lines") + " dropped meanwhile");
  return std::nullopt;
}

void BackgroundWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stop_
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    auto err = inner_->write(line);
    if (err && !err->text.empty()) reportInternalError(err->text);
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

bool BackgroundWriter::waitIdle(std::unique_lock<std::mutex>& lock) {
  return idle_.wait_for(lock, opt_.flushWait, [this] { return queue_.empty() && !busy_; });
}

std::optional<Error> BackgroundWriter::flush() {
  std::unique_lock lock(mu_);
  if (closed_) return std::nullopt;
  if (!waitIdle(lock))
    return Error(opt_.name + ": " + std::to_string(queue_.size()) + " lines still wait for the peer");
  return std::nullopt;
}

std::optional<Error> BackgroundWriter::close() {
  std::size_t left = 0;
  {
    std::unique_lock lock(mu_);
    if (closed_) return std::nullopt;
    closed_ = true;
    (void)waitIdle(lock);
    left = queue_.size();
    queue_.clear();
    stop_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (left > 0)
    reportInternalError(opt_.name + ": closed with " + std::to_string(left) +
                        (left == 1 ? " line" : " lines") + " not sent");
  return inner_->close();
}

}  // namespace logging
