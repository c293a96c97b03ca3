// readerMutex: the one lock that serialises reader operations of the web API.
// It is only ever taken by a single attempt that never waits; the request that
// took it releases it (ReaderLock does so on every way out of its scope).
#pragma once

#include <atomic>

namespace service {

class ReaderMutex {
 public:
  bool tryLock() {
    bool expected = false;
    return held_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void unlock() { held_.store(false, std::memory_order_release); }
  bool held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> held_{false};
};

extern ReaderMutex readerMutex;

// Holds readerMutex when the attempt succeeded; releases it on destruction.
class ReaderLock {
 public:
  explicit ReaderLock(ReaderMutex& m) : m_(m), owns_(m.tryLock()) {}
  ~ReaderLock() {
    if (owns_) m_.unlock();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  bool owns() const { return owns_; }
  void unlock() {
    if (owns_) m_.unlock();
    owns_ = false;
  }

 private:
  ReaderMutex& m_;
  bool owns_;
};

}  // namespace service
