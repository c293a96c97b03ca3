// EntryQueue: the first-in first-out queue of an asynchronous logger, a ring of
// LogEntry slots that doubles when full and never shrinks, so that a steady
// stream of entries costs no allocation of its own. Not synchronised.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "logging/core/log_entry.h"

namespace logging {

class EntryQueue {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  LogEntry& front() { return slots_[head_]; }

  void push(LogEntry&& e) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(e);
    ++size_;
  }
  // Exchanges the contents (and the slots) of two queues.
  void swap(EntryQueue& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }
  // Removes the oldest entry, releasing what it holds.
  void pop() {
    slots_[head_] = LogEntry{};
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

 private:
  void grow() {
    std::vector<LogEntry> bigger(slots_.empty() ? 256 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i)
      bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<LogEntry> slots_;  // its size is a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace logging
