// lockBriefly: locks a mutex whose holders keep it only for a short step (one
// queue operation or one line write), trying for a moment before sleeping so
// that a log call rarely pays for a sleep and a wake-up. The attempts follow
// each other closely: a pause instruction is slow on some machines and adds its
// own delay to every hand-over.
#pragma once

namespace logging {

template <class Mutex>
void lockBriefly(Mutex& m) {
  for (int i = 0; i < 1000; ++i) {
    if (m.try_lock()) return;
  }
  m.lock();
}

}  // namespace logging
