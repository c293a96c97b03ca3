// Helpers of the logging tests: FdCapture sends a descriptor (standard output
// or standard error) to a temporary file until finish() returns what was
// written; CaptureWriter keeps every line it gets, with the writing thread.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/writer.h"

namespace logging_test {

class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char path[] = "/tmp/logging_capture_XXXXXX";
    file_ = ::mkostemp(path, O_CLOEXEC);
    ::unlink(path);
    saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    ::dup2(file_, fd_);
  }
  ~FdCapture() { finish(); }

  // Restores the descriptor and returns everything written to it meanwhile.
  std::string finish() {
    if (saved_ < 0) return text_;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    char buf[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(file_, buf, sizeof buf, at)) > 0) {
      text_.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    ::close(file_);
    return text_;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

class CaptureWriter : public logging::Writer {
 public:
  std::optional<logging::Error> write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    threads_.push_back(std::this_thread::get_id());
    return std::nullopt;
  }
  std::optional<logging::Error> flush() override {
    std::lock_guard lock(mu_);
    ++flushes_;
    return std::nullopt;
  }
  std::optional<logging::Error> close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return std::nullopt;
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }
  int flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;
  int flushes_ = 0;
  bool closed_ = false;
};

}  // namespace logging_test
