// Connection: one client connection as its session sees it: the socket,
// the read buffer, the response sink, the phase of the current wait with
// its deadline, the watchdog that enforces it, the watch of a large reply
// the kernel still holds, and the stop of a handler running off the loop.
// It lives on one loop thread and takes no lock.
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include <boost/asio/steady_timer.hpp>
// GCC 12 with AddressSanitizer reports Beast's parser state as maybe used
// uninitialized; the report points into Beast and is a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#pragma GCC diagnostic pop

#include "webserver/admission.h"
#include "webserver/connection_sink.h"
#include "webserver/frame_asio.h"
#include "webserver/handler_error.h"
#include "webserver/server_state.h"

namespace webserver::detail {

struct Loop;

// What the socket is asked for at a time.
inline constexpr std::size_t kReadSize = 16 * 1024;

// What the work off the loop came back with.
struct OffLoopOutcome {
  HandlerResult result;
  bool fault = false;
};

enum class Phase { idle, request, handler, write, linger };

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<ServerState> s, std::weak_ptr<Loop> l, const Executor& ex, Socket&& sock,
             std::string remoteAddress, Admission a)
      : server(std::move(s)),
        loop(std::move(l)),
        executor(ex),
        socket(std::move(sock)),
        watchdog(ex),
        remote(std::move(remoteAddress)),
        sink(socket.native_handle(), server->limits.write),
        admission(std::move(a)) {}
  ~Connection() {
    if (resetOnClose) {
      const linger reset{1, 0};
      (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }

  std::shared_ptr<ServerState> server;
  // The loop serving it (never owned here: the loop's queue owns the
  // connection); empty for serveConnection().
  std::weak_ptr<Loop> loop;
  Executor executor;
  Socket socket;
  asio::steady_timer watchdog;
  std::string remote;
  ConnectionSink sink;
  boost::beast::flat_buffer buffer;
  bool inlineOnly = false;  // serveConnection(): every handler on the calling thread

  // Time-outs: the deadline of the current phase, checked by the watchdog.
  Phase phase = Phase::idle;
  Clock::time_point deadline = Clock::time_point::max();
  // A large reply the kernel still holds for a client that has not read
  // it: looked at from drainCheck on, reset when it has not shrunk for the
  // write time-out.
  Clock::time_point drainCheck = Clock::time_point::max();
  int drainLeft = 0;
  Clock::time_point lastTaken{};
  Clock::time_point armedAt = Clock::time_point::max();
  bool watchdogArmed = false;
  bool expired = false;
  bool resetOnClose = false;
  bool ended = false;

  // Work off the loop: its stop, and how the client behaved meanwhile.
  std::stop_source stop;
  bool peerGone = false;  // the end of the stream, or a reset
  bool abusive = false;   // sent more than a next request may hold

  Admission admission;  // last: released before the socket closes

  // One deadline per wait: the phase's limit counts from now (or from when
  // the phase began, for setPhaseUntil). The watchdog is one timer for all
  // of the connection's waits, armed for the earliest of its checks; when a
  // wait needs an earlier wake-up than the one armed, the armed wait is
  // cancelled and its handler arms the timer again. (A timer per socket
  // operation, as tcp_stream has it, costs a timer update per read; the
  // watchdog wakes only when a time-out is near.)
  void setPhase(Phase p, std::chrono::milliseconds limit) { setPhaseUntil(p, Clock::now() + limit); }
  void setPhaseUntil(Phase p, Clock::time_point until) {
    phase = p;
    deadline = until;
    rearm();
  }
  void clearDeadline(Phase p) {
    phase = p;
    deadline = Clock::time_point::max();
  }

  Clock::time_point nextCheck() const { return std::min(deadline, drainCheck); }

  void rearm() {
    if (!watchdogArmed) {
      armWatchdog();
    } else if (armedAt > nextCheck()) {
      watchdog.cancel();  // its handler arms it again for the earlier time
    }
  }

  void armWatchdog() {
    watchdogArmed = true;
    armedAt = nextCheck();
    watchdog.expires_at(armedAt);
    watchdog.async_wait([self = shared_from_this()](const error_code&) { self->checkTime(); });
  }

  // How often a large reply that the kernel still holds is looked at.
  std::chrono::milliseconds drainInterval() const {
    return std::clamp(server->limits.write / 8, std::chrono::milliseconds{20}, std::chrono::milliseconds{1000});
  }

  void checkTime() {
    watchdogArmed = false;
    if (ended) return;
    const auto now = Clock::now();
    if (now >= drainCheck) {
      const int left = phase == Phase::handler ? drainLeft : unsentBytes();
      if (phase == Phase::handler) {
        lastTaken = now;  // nothing times out while a handler runs
      } else if (left < drainLeft) {
        drainLeft = left;
        lastTaken = now;
      }
      if (left <= 0) {
        drainCheck = Clock::time_point::max();
      } else if (now - lastTaken >= server->limits.write) {
        expire(true);
        return;
      } else {
        drainCheck = now + drainInterval();
      }
    }
    if (now >= deadline) {
      expire(phase == Phase::write);
      return;
    }
    if (nextCheck() != Clock::time_point::max()) armWatchdog();
  }

  // Ends the connection's current wait. A connection that times out while
  // the kernel still holds a reply for it is reset, so that the kernel drops
  // the reply instead of trying to deliver it after the close.
  void expire(bool reset) {
    expired = true;
    resetOnClose = resetOnClose || reset || unsentBytes() > 0;
    error_code ignored;
    socket.cancel(ignored);
  }

  // What the kernel still holds of what was written: not sent, or not
  // acknowledged by the client.
  int unsentBytes() const {
    int left = 0;
    if (::ioctl(const_cast<Socket&>(socket).native_handle(), SIOCOUTQ, &left) != 0) return 0;
    return left;
  }

  // After a large reply: watch that the client takes it, at least some of
  // it every write time-out, counted from when it last took bytes. The
  // kernel's send queue (SIOCOUTQ) is the only measure of that once the
  // reply has left the process.
  void watchDrain() {
    const int left = unsentBytes();
    if (left <= 0) return;
    drainLeft = left;
    lastTaken = Clock::now();
    drainCheck = lastTaken + drainInterval();
    rearm();
  }

  void end() {
    ended = true;
    watchdog.cancel();
    if (sink.timedOut()) resetOnClose = true;
  }
};

}  // namespace webserver::detail
