// The graceful stop: SIGTERM, SIGINT and SIGHUP end the process in order
// instead of at once, so that what the logging already accepted is written
// out and no reader tool outlives the service.
//
// watchStopSignals() installs handlers for the three signals (each only
// writes the signal's number into a close-on-exec pipe) and starts one thread
// that waits on that pipe. At the first signal the thread logs Info
// "stop signal: <name>", then runs the plan:
//   1. stopServing: the web server stops accepting and closes its connections;
//   2. endCommands: every running reader tool's process group gets SIGTERM,
//      then SIGKILL 2 s later, and is reaped; waitCommands waits for that;
//   3. the supervision loop is given a moment to note the stop (stopping()
//      is true from the signal on; the loop calls supervisionEnded() instead
//      of starting the service again);
//   4. flushLog writes out and closes the logging, every wait for a peer
//      within the flush budget;
//   5. exit(0), through the plan's exit.
// The whole stop takes at most about kCommandWait + kLoopWait + kFlushBudget,
// under systemd's default stop time-out of 90 s. Later signals are ignored
// while a stop runs.
#pragma once

#include <chrono>
#include <functional>

namespace app {

inline constexpr std::chrono::milliseconds kCommandWait{3000};
inline constexpr std::chrono::milliseconds kLoopWait{2000};
inline constexpr std::chrono::milliseconds kFlushBudget{20000};

struct StopPlan {
  std::function<void()> stopServing;
  std::function<void()> endCommands;
  std::function<bool(std::chrono::milliseconds)> waitCommands;
  std::function<void(std::chrono::milliseconds)> flushLog;
  std::function<void()> exit;
};

// Installs the handlers and starts the waiting thread; call once, early.
void watchStopSignals(StopPlan plan);

// True once a stop signal came.
bool stopping();

// Called by the supervision loop when it sees stopping(): tells the stop
// thread, then blocks until the process exits.
[[noreturn]] void supervisionEnded();

// Runs the plan on the calling thread (the waiting thread does this at a
// signal); `signal` only names the cause in the log. For tests.
void runStop(const StopPlan& plan, int signal);

}  // namespace app
