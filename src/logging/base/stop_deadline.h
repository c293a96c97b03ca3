// The stop deadline: when the process stops, everything that waits for a
// peer while the logging is written out (a flush that waits for a mail or a
// connection) waits at most until this one point in time, so that the whole
// stop stays within one bound however many outputs there are. Until a stop
// sets it there is none, and each wait keeps its own length.
#pragma once

#include <chrono>

namespace logging {

using StopClock = std::chrono::steady_clock;

// Sets the deadline (from any thread); a later deadline never replaces an
// earlier one.
void setStopDeadline(StopClock::time_point deadline);

// The end of a wait of `wait` from now, or the stop deadline when that comes first.
StopClock::time_point waitEnd(StopClock::duration wait);

}  // namespace logging
