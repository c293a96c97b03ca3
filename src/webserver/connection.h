// Connection: one client connection as its session sees it: the socket,
// the read buffer, the response sink, the phase of the session with the
// deadline of its reads, the timer of its current wait, the watch of a
// large reply the kernel still holds, and the stop of a handler running off
// the loop. It lives on one loop thread and takes no lock.
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
// GCC 12 with AddressSanitizer reports Beast's parser state as maybe used
// uninitialized; the report points into Beast and is a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#pragma GCC diagnostic pop

#include "webserver/admission.h"
#include "webserver/connection_sink.h"
#include "webserver/drain_aware_read.h"
#include "webserver/event_loop.h"
#include "webserver/frame_asio.h"
#include "webserver/handler_error.h"
#include "webserver/server_state.h"

namespace webserver::detail {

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
        timer(ex),
        drainTimer(ex),
        remote(std::move(remoteAddress)),
        sink(socket.native_handle(), server->limits.write),
        admission(std::move(a)) {}
  ~Connection() {
    if (registered) {
      // Not reached with the loop gone: a connection outlives its loop's
      // run only inside the queue of a context being destroyed.
      if (const auto l = loop.lock()) l->served[home].erase(this);
    }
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
  // How the session reads the socket (plain for other than TCP).
  DrainAwareRead reader;
  // The timer of the session's current wait, armed anew for each wait; when
  // the time runs out it sets timedOut and cancels the wait through timeUp.
  asio::steady_timer timer;
  asio::cancellation_signal timeUp;
  bool timedOut = false;
  // The watch of a large reply the kernel still holds (watchDrain).
  asio::steady_timer drainTimer;
  std::string remote;
  ConnectionSink sink;
  boost::beast::flat_buffer buffer;
  bool inlineOnly = false;  // serveConnection(): every handler on the calling thread
  std::size_t home = 0;     // the index of its context in the loop
  bool registered = false;  // in the loop's list of what its context serves

  // The phase of the session and the deadline of its reads: the idle limit
  // from the end of the last reply, the request limit from the request's
  // first byte (it covers the body), the linger from the last reply.
  Phase phase = Phase::idle;
  Clock::time_point deadline = Clock::time_point::max();
  // A large reply the kernel still holds for a client that has not read
  // it: how much was left at the last look, and when the client last took
  // some of it.
  int drainLeft = 0;
  Clock::time_point lastTaken{};
  bool expired = false;
  bool resetOnClose = false;
  bool ended = false;

  // Work off the loop: its stop, and how the client behaved meanwhile.
  std::stop_source stop;
  bool peerGone = false;  // the end of the stream, or a reset
  bool abusive = false;   // sent more than a next request may hold

  Admission admission;  // last: released before the socket closes

  void setPhase(Phase p, std::chrono::milliseconds limit) { setPhaseUntil(p, Clock::now() + limit); }
  void setPhaseUntil(Phase p, Clock::time_point until) {
    phase = p;
    deadline = until;
  }
  void clearDeadline(Phase p) { setPhaseUntil(p, Clock::time_point::max()); }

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

  // How often a large reply that the kernel still holds is looked at.
  std::chrono::milliseconds drainInterval() const {
    return std::clamp(server->limits.write / 8, std::chrono::milliseconds{20}, std::chrono::milliseconds{1000});
  }

  // After a large reply: watch that the client takes it, at least some of
  // it every write time-out, counted from when it last took bytes. Once the
  // reply has left the process no socket operation waits on the client any
  // more (the session reads its next request meanwhile), so the kernel's
  // send queue (SIOCOUTQ) is the only measure of that, looked at
  // periodically on a timer of its own until it is empty.
  void watchDrain() {
    const int left = unsentBytes();
    if (left <= 0) return;
    drainLeft = left;
    lastTaken = Clock::now();
    armDrainCheck();
  }

  void armDrainCheck() {
    drainTimer.expires_after(drainInterval());
    drainTimer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->checkDrain();
    });
  }

  void checkDrain() {
    if (ended) return;
    const auto now = Clock::now();
    const int left = phase == Phase::handler ? drainLeft : unsentBytes();
    if (phase == Phase::handler) {
      lastTaken = now;  // nothing times out while a handler runs
    } else if (left < drainLeft) {
      drainLeft = left;
      lastTaken = now;
    }
    if (left <= 0) return;
    if (now - lastTaken >= server->limits.write) {
      expire(true);
      return;
    }
    armDrainCheck();
  }

  // Known to the loop's stop, which runs on the connection's thread too.
  void registerWith(Loop& l, std::size_t index) {
    home = index;
    l.served[index].insert(this);
    registered = true;
  }

  // The loop's stop: the client sees the connection end, and a handler
  // running off the loop for it sees its stop token fire.
  void shutDown() {
    stop.request_stop();
    error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
  }

  void end() {
    ended = true;
    drainTimer.cancel();
    if (sink.timedOut()) resetOnClose = true;
  }
};

}  // namespace webserver::detail
