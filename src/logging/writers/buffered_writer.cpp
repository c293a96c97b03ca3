#include "logging/writers/buffered_writer.h"

#include <algorithm>

#include "logging/base/internal_error.h"

namespace logging {

BufferedWriter::BufferedWriter(BufferedOptions options, std::unique_ptr<Writer> child)
    : opt_{options.size, std::min(options.flushPeriod, kMaxFlushPeriod)}, child_(std::move(child)) {
  if (opt_.flushPeriod.count() > 0) flusher_ = std::thread(&BufferedWriter::flusherLoop, this);
}

BufferedWriter::~BufferedWriter() { stopFlusher(); }

std::optional<Error> BufferedWriter::write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (line.size() > opt_.size) {
    auto err = flushBufferLocked();
    auto direct = child_->write(line);
    return direct ? direct : err;
  }
  std::optional<Error> err;
  if (line.size() > opt_.size - buffer_.size()) err = flushBufferLocked();
  buffer_.append(line);
  ends_.push_back(buffer_.size());
  return err;
}

std::optional<Error> BufferedWriter::writeLine(LogLevel level, std::string_view line) {
  marked_.clear();
  child_->appendLine(marked_, level, line);
  return write(marked_);
}

std::optional<Error> BufferedWriter::flushBufferLocked() {
  if (buffer_.empty()) return std::nullopt;
  std::optional<Error> err;
  if (child_->keepsLinesApart()) {
    std::size_t begin = 0;
    for (const std::size_t end : ends_) {
      auto lineErr = child_->write(std::string_view(buffer_).substr(begin, end - begin));
      if (lineErr && !err) err = std::move(lineErr);
      begin = end;
    }
  } else {
    err = child_->write(buffer_);
  }
  buffer_.clear();
  ends_.clear();
  return err;
}

std::optional<Error> BufferedWriter::flush() {
  std::lock_guard lock(mu_);
  auto err = flushBufferLocked();
  auto childErr = child_->flush();
  return err ? err : childErr;
}

std::optional<Error> BufferedWriter::close() {
  stopFlusher();
  std::lock_guard lock(mu_);
  auto err = flushBufferLocked();
  auto closeErr = child_->close();
  return closeErr ? closeErr : err;
}

void BufferedWriter::flusherLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto due = std::chrono::steady_clock::now() + opt_.flushPeriod;
    if (stopCv_.wait_until(lock, due, [this] { return stop_; })) return;
    if (auto err = flushBufferLocked()) reportInternalError(err->text);
  }
}

void BufferedWriter::stopFlusher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

}  // namespace logging
