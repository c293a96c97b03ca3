#include "logging/base/stop_deadline.h"

#include <atomic>

namespace logging {

namespace {

std::atomic<StopClock::rep> deadlineTicks{StopClock::time_point::max().time_since_epoch().count()};

}  // namespace

void setStopDeadline(StopClock::time_point deadline) {
  StopClock::rep want = deadline.time_since_epoch().count();
  StopClock::rep have = deadlineTicks.load();
  while (want < have && !deadlineTicks.compare_exchange_weak(have, want)) {
  }
}

StopClock::time_point waitEnd(StopClock::duration wait) {
  const StopClock::time_point stop{StopClock::duration(deadlineTicks.load())};
  const StopClock::time_point now = StopClock::now();
  if (stop <= now) return now;
  return stop - now < wait ? stop : now + wait;
}

}  // namespace logging
