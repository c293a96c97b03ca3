#include "webserver/session.h"

#include <array>
#include <exception>
#include <string>
#include <tuple>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#pragma GCC diagnostic pop

#include "webserver/error_reply.h"
#include "webserver/fault_report.h"
#include "webserver/http_date.h"
#include "webserver/off_loop.h"
#include "webserver/request_parser.h"

namespace webserver::detail {

namespace http = boost::beast::http;

namespace {

// Between requests a connection keeps a read buffer of this size at most.
constexpr std::size_t kKeptReadBuffer = 16 * 1024;
// Replies larger than this are watched until the client has taken them.
constexpr std::size_t kDrainWatchSize = 16 * 1024;
// After the last response of a connection: stop sending, then read and drop
// what the client still sends for a short while, so that closing does not
// reset the connection before the client has read the response.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// Waits for op (a socket operation, deferred) under the connection's timer,
// armed for until: one timer per wait. When the time runs out first, the
// timer's handler cancels op through the cancellation slot it is bound to.
// Returns the operation's error and size, and whether the time ran out.
//
// This is how "co_await (op || timer.async_wait())" (or a parallel group of
// the two) ends the loser, through its cancellation slot, without the group
// itself: that allocates shared state per wait and resumes only after the
// cancelled timer's handler has run too. Side by side on the HTTP benchmark
// (alternating wrk runs, servers and wrk on disjoint CPUs) the group took 6%
// more CPU time per request at 256 connections (1-2% at 64) and 0.5 KB more
// per idle connection than this form, which measured the same as a single
// watchdog timer per connection.
template <class Op>
asio::awaitable<std::tuple<error_code, std::size_t, bool>> waitUntil(Connection& conn, Clock::time_point until,
                                                                       Op op) {
  conn.timedOut = false;
  conn.timer.expires_at(until);
  conn.timer.async_wait([self = conn.shared_from_this()](const error_code& ec) {
    // Not when cancelled, nor when stale: a wait that ended as the time ran
    // out may have been followed by the next one, with the timer armed anew.
    if (ec || self->timer.expiry() > Clock::now()) return;
    self->timedOut = true;
    self->timeUp.emit(asio::cancellation_type::terminal);
  });
  error_code ec;
  const std::size_t n = co_await std::move(op)(
      asio::bind_cancellation_slot(conn.timeUp.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  conn.timer.cancel();
  co_return std::tuple{ec, n, conn.timedOut};
}

// Reads more into the connection's buffer, until the deadline of the
// session's phase. timed_out when that passed first.
asio::awaitable<error_code> readMore(Connection& conn) {
  auto [ec, n, late] = co_await waitUntil(
      conn, conn.deadline,
      conn.reader.read(conn.socket, conn.buffer.prepare(boost::beast::read_size(conn.buffer, kReadSize)),
                       asio::deferred));
  conn.buffer.commit(n);
  if (late) conn.expire(false);
  if (conn.expired) co_return asio::error::timed_out;
  co_return ec;
}

// Writes a and then b; the client must take some of it at least every
// write time-out, counted from when it last took bytes: each wait for the
// socket to take more has a time-out of its own.
asio::awaitable<bool> writeAll(Connection& conn, std::string_view a, std::string_view b) {
  const std::chrono::milliseconds limit = conn.server->limits.write;
  conn.setPhase(Phase::write, limit);
  boost::beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(
      std::array<asio::const_buffer, 2>{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())});
  while (asio::buffer_size(rest) != 0 && !conn.expired) {
    auto [ec, n, late] =
        co_await waitUntil(conn, Clock::now() + limit, conn.socket.async_write_some(rest, asio::deferred));
    rest.consume(n);
    if (late) {
      conn.expire(true);
      break;
    }
    if (ec) co_return false;
  }
  if (conn.expired) conn.resetOnClose = true;
  co_return !conn.expired;
}

asio::awaitable<void> lingeringClose(Connection& conn) {
  error_code ignored;
  conn.socket.shutdown(Socket::shutdown_send, ignored);
  conn.setPhase(Phase::linger, kLingerTime);
  std::size_t total = 0;
  while (total < kLingerBytes) {
    conn.buffer.clear();
    if (co_await readMore(conn)) break;
    total += conn.buffer.size();
  }
}

// Answers a request that could not be read as HTTP, then the connection ends.
asio::awaitable<void> answerUnreadable(Connection& conn, const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) co_return;
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) co_return;  // socket error
  http::status status = http::status::bad_request;
  if (ec == http::error::header_limit) status = http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) status = http::status::payload_too_large;
  const auto reason = http::obsolete_reason(status);
  std::string body = std::to_string(static_cast<unsigned>(status));
  body.push_back(' ');
  body.append(reason.data(), reason.size());
  std::string head = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ";
  head.append(httpDateNow());
  head.append("\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  if (co_await writeAll(conn, head, body)) co_await lingeringClose(conn);
}

// Empty lines before a request line are skipped (CR LF or a bare LF), also
// when they arrive in pieces. Returns with the buffer holding the first other
// byte, or with end_of_stream, a socket error, or bad_method after more empty
// lines than a header section may hold.
asio::awaitable<error_code> skipEmptyLines(Connection& conn) {
  boost::beast::flat_buffer& buffer = conn.buffer;
  std::size_t skipped = 0;
  for (;;) {
    const char* p = static_cast<const char*>(buffer.data().data());
    const std::size_t n = buffer.size();
    std::size_t i = 0;
    while (i < n) {
      if (p[i] == '\n') {
        ++i;
      } else if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') {
        i += 2;
      } else {
        break;
      }
    }
    buffer.consume(i);
    skipped += i;
    const bool lonelyCr = buffer.size() == 1 && *static_cast<const char*>(buffer.data().data()) == '\r';
    if (buffer.size() != 0 && !lonelyCr) co_return error_code{};
    if (skipped > kHeaderLimit) co_return http::error::bad_method;
    error_code ec = co_await readMore(conn);
    if (ec == asio::error::eof) co_return lonelyCr ? http::error::partial_message : http::error::end_of_stream;
    if (ec) co_return ec;
    // The first byte of a request starts its time.
    if (conn.phase == Phase::idle && buffer.size() != 0) conn.setPhase(Phase::request, conn.server->limits.request);
  }
}

// Feeds the parser until the header (headerOnly) or the whole request is in.
asio::awaitable<error_code> readRequest(Connection& conn, RequestParser& parser, bool headerOnly) {
  for (;;) {
    if (conn.buffer.size() != 0) {
      error_code ec;
      const std::size_t used = parser.put(conn.buffer.data(), ec);
      conn.buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (headerOnly ? parser.is_header_done() : parser.is_done()) co_return error_code{};
      if (!ec && used != 0) continue;
    }
    error_code ec = co_await readMore(conn);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      if (!ec && (headerOnly ? parser.is_header_done() : parser.is_done())) co_return error_code{};
      co_return ec ? ec : http::error::partial_message;
    }
    if (ec) co_return ec;
  }
}

}  // namespace

// One connection: read a request, handle it, write the reply, keep alive.
// External linkage so that it is named in the stack trace of a handler fault.
asio::awaitable<void> connectionSession(std::shared_ptr<Connection> self) {
  Connection& conn = *self;
  struct Ending {
    Connection& c;
    ~Ending() { c.end(); }
  } ending{conn};
  const ServerLimits& limits = conn.server->limits;
  RequestContext context(conn.sink);
  context.setRemoteAddress(conn.remote);

  for (;;) {
    RequestParser parser(context);
    conn.setPhase(Phase::idle, limits.idle);
    conn.sink.reset();
    error_code ec = co_await skipEmptyLines(conn);
    if (!ec) {
      if (conn.phase == Phase::idle) conn.setPhase(Phase::request, limits.request);
      ec = co_await readRequest(conn, parser, true);
    }
    const Clock::time_point requestDeadline = conn.deadline;
    if (!ec && !parser.is_done()) {
      if (parser.expectsContinue() && context.version() >= 11 &&
          !co_await writeAll(conn, "HTTP/1.1 100 Continue\r\n\r\n", {})) {
        co_return;
      }
      conn.setPhaseUntil(Phase::request, requestDeadline);  // the body counts from the request's first byte
      ec = co_await readRequest(conn, parser, false);
    }
    if (ec) {
      if (!conn.expired) co_await answerUnreadable(conn, ec);
      co_return;
    }
    context.setKeepAlive(parser.keep_alive());
    conn.clearDeadline(Phase::handler);

    RequestContext::Continuation rest;
    try {
      rest = conn.server->dispatch(context, !conn.inlineOnly);
    } catch (const std::exception& e) {
      reportHandlerFault(conn.remote, e.what());
      co_return;
    } catch (...) {
      reportHandlerFault(conn.remote, "unknown exception");
      co_return;
    }
    if (rest) {
      const OffLoopOutcome out = co_await runOffLoop(self, context, std::move(rest));
      if (out.fault) co_return;
      // The client has gone, or abused the wait: what the handler wrote is
      // out, nothing is added.
      if (conn.peerGone || conn.abusive) co_return;
      if (out.result && !conn.sink.failed()) sendErrorReply(*out.result, context);
    }
    if (!conn.sink.failed()) (void)context.finish();
    if (conn.sink.pending()) {
      const bool written = co_await writeAll(conn, conn.sink.pendingHead(), conn.sink.pendingBody());
      if (!written) conn.sink.markFailed(conn.expired);
    }
    if (conn.sink.failed()) co_return;
    if (conn.sink.size() > kDrainWatchSize) conn.watchDrain();
    if (!context.keepAlive()) {
      co_await lingeringClose(conn);
      co_return;
    }
    // The connection may now stay idle until the idle time-out.
    context.releaseLargeBuffers();
    if (conn.buffer.size() == 0 && conn.buffer.capacity() > kKeptReadBuffer) conn.buffer.shrink_to_fit();
  }
}

void spawnConnection(const std::shared_ptr<Connection>& conn) {
  asio::co_spawn(conn->executor, connectionSession(conn), [remote = conn->remote](std::exception_ptr e) {
    if (e) reportConnectionFault("connection " + remote + " ended by a fault: " + describe(e));
  });
}


}  // namespace webserver::detail
