// CaptureWriter: a Writer for the logging tests that keeps every line it
// gets, with the writing thread, and counts flushes and the close.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/writers/writer.h"

namespace logging_test {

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
