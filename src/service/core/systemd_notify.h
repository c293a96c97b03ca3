// The service manager's notification protocol (sd_notify(3)): one datagram
// of newline-separated "KEY=value" assignments, sent to the AF_UNIX socket
// that NOTIFY_SOCKET names (a path, or an abstract name written with a
// leading '@'). Without NOTIFY_SOCKET every call does nothing.
//
// Written here rather than linked from libsystemd: the protocol is a few
// lines over a documented, stable interface, and the service (and its cross
// builds) gain no library. A send never waits: when systemd's queue is full
// the notification is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace service::systemd {

// True when the process runs under a service manager that listens
// (NOTIFY_SOCKET set).
bool underServiceManager();

// Sends `state` ("READY=1\nSTATUS=listening on 127.0.0.1:8899"); false when
// not under a service manager or when sending failed.
bool notify(std::string_view state);

// The watchdog's time-out that systemd gave this process (WATCHDOG_USEC,
// WATCHDOG_PID absent or this process); nothing when there is no watchdog.
std::optional<std::chrono::microseconds> watchdogTimeout();

// The exit statuses of a start-up that cannot proceed under a service
// manager (sysexits.h): the unit's RestartPreventExitStatus= names them, so
// systemd marks it failed instead of starting it again.
inline constexpr int kExitConfig = 78;       // config.json cannot be used
inline constexpr int kExitUnavailable = 69;  // the reader tool cannot be built here

// Pings the watchdog ("WATCHDOG=1") only once every one of `loops` event
// loops has reported since the last ping: one stuck loop stops the pings,
// and systemd restarts the service. Thread-safe.
class LoopWatchdog {
 public:
  explicit LoopWatchdog(std::size_t loops) : seen_(loops, false) {}
  // Loop `loop` is alive; `loops` is how many there are now (a new server
  // run may have fewer or more).
  void alive(std::size_t loop, std::size_t loops);
  // Pings sent so far (for tests).
  std::size_t pings() const;

 private:
  mutable std::mutex mu_;
  std::vector<bool> seen_;
  std::size_t pings_ = 0;
};

}  // namespace service::systemd
