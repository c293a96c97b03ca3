#include "webserver/off_loop.h"

#include <optional>
#include <string>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/read_size.hpp>
#pragma GCC diagnostic pop

#include "webserver/event_loop.h"
#include "webserver/fault_report.h"
#include "webserver/request_parser.h"

namespace webserver::detail {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// While a handler runs off the loop, what the client sends meanwhile (its
// next request) is read ahead up to a header section's limit; more than that
// is no request but abuse of the wait (it would hide the client's close):
// the handler is stopped and the connection closed.
constexpr std::size_t kWatchReadAhead = kHeaderLimit;

}  // namespace

[[gnu::noinline]] void runHandlerOffLoop(Connection& conn, RequestContext& context,
                                         RequestContext::Continuation& rest, OffLoopOutcome& out) {
  std::optional<std::string> fault;
  try {
    out.result = rest(context);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  // Reported from here rather than from the handler, whose code the
  // compiler moves out of line, so that the trace names this function.
  if (fault) {
    reportHandlerFault(conn.remote, *fault);
    out.fault = true;
  }
}

namespace {

// Waits for rest to run on the blocking pool. The outcome comes back through
// the loop's queue: the job posts the waiting handler when rest has ended,
// so no completion is kept anywhere but in Asio's queues and in the job
// itself. Cancelling the wait stops the request's token; the wait still
// ends only when rest has.
auto awaitWork(std::shared_ptr<Connection> self, RequestContext& context, RequestContext::Continuation rest,
               OffLoopOutcome& out) {
  auto initiate = [self, &context, &out](auto handler, RequestContext::Continuation rest) {
    Connection& conn = *self;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([stop = conn.stop](asio::cancellation_type) mutable { stop.request_stop(); });
    }
    using Waiter = decltype(handler);
    auto waiter = std::make_shared<std::optional<Waiter>>(std::move(handler));
    // The job keeps the loop alive, so that its queue is there to take the
    // waiter; the waiter owns the coroutine, and through it the context.
    auto job = [self, loop = conn.loop.lock(), &context, &out, rest = std::move(rest), waiter]() mutable {
      runHandlerOffLoop(*self, context, rest, out);
      rest = nullptr;  // what it holds (the reader lock) goes before the reply is read
      const Executor executor = self->executor;
      self.reset();
      asio::post(executor, std::move(**waiter));
      waiter.reset();
      loop.reset();  // last: may destroy the loop with what it still holds
    };
    if (!conn.server->pool->submit(std::move(job))) {
      out.result = HandlerError::other("no thread to run the handler on");
      asio::post(conn.executor, std::move(**waiter));
    }
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable, std::move(rest));
}

// Reads what the client sends while its handler runs off the loop (its next
// request, read ahead). Returns when the client has gone, or has sent more
// than a next request may hold, which is abuse of the wait; either way the
// handler's work is to stop. Cancelled when the work ends first.
asio::awaitable<void> watchClient(std::shared_ptr<Connection> self) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Connection& conn = *self;
  for (;;) {
    if (conn.buffer.size() > kWatchReadAhead) {
      conn.abusive = true;
      co_return;
    }
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return;
    error_code ec;
    const std::size_t n = co_await conn.socket.async_read_some(
        conn.buffer.prepare(boost::beast::read_size(conn.buffer, kReadSize)),
        asio::redirect_error(asio::use_awaitable, ec));
    conn.buffer.commit(n);
    if (ec == asio::error::operation_aborted) co_return;  // the work has ended
    if (ec) {
      conn.peerGone = true;
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<OffLoopOutcome> runOffLoop(std::shared_ptr<Connection> self, RequestContext& context,
                                           RequestContext::Continuation rest) {
  Connection& conn = *self;
  conn.stop = std::stop_source();
  conn.peerGone = false;
  conn.abusive = false;
  context.setStopToken(conn.stop.get_token());
  conn.clearDeadline(Phase::handler);
  conn.sink.setBlocking(true);
  OffLoopOutcome out;
  // conn.stop also fires with the loop's stop (close(): Connection::shutDown).
  co_await (watchClient(self) || awaitWork(self, context, std::move(rest), out));
  conn.sink.setBlocking(false);
  context.setStopToken({});
  co_return out;
}

}  // namespace webserver::detail
