// eventually(pred, timeout): polls pred every 20 ms until it holds (true) or
// the time-out passes (false). For waiting on the other side of a test, a
// process or a file, instead of sleeping for a guessed time.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace testsupport
