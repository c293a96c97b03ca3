// WebServer, and the road of a request through the frame's files:
//
//   listener.cpp      opens the listening socket (dual stack where it can);
//   acceptor.cpp      takes each new connection, close-on-exec, and
//   admission.cpp     admits it under the caps (a loopback reserve, remote
//                     peers per address or /64), or closes it at once;
//   event_loop.cpp    the loop threads, one io_context each; the connection
//                     stays on the one it was handed to;
//   session.cpp       its coroutine: read a request under its time-out
//                     (one timer per wait: idle, request, write, linger),
//   drain_aware_read.h  each read asking the kernel what is left (TCP_INQ),
//   router.cpp        route it and run the handler inside the filter,
//   off_loop.cpp      run a handler's blocking part on the pool while the
//                     client is watched (its going stops the handler),
//   connection_sink.cpp  write the reply as the handler makes it,
//   session.cpp       then keep the connection alive, or linger and close;
//   fault_report.cpp  a handler that throws, a connection that fails.
//
// close() posts a stop to each loop thread, which closes the listener (the
// first), shuts its own connections down, fires the stop token of every
// handler they run off the loop, and ends; work still running off the loop
// keeps the loop's queues alive until it has handed its outcome back.
#include "webserver/web_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "webserver/acceptor.h"
#include "webserver/admission.h"
#include "webserver/connection.h"
#include "webserver/event_loop.h"
#include "webserver/fault_report.h"
#include "webserver/listener.h"
#include "webserver/server_output.h"
#include "webserver/server_state.h"
#include "webserver/session.h"

namespace webserver {

using detail::Admission;
using detail::Connection;
using detail::Loop;
using detail::PeerKey;
using detail::ServerState;
namespace asio = boost::asio;

WebServer::WebServer() : state_(std::make_shared<ServerState>()) {}

WebServer::~WebServer() = default;

void WebServer::addRoute(std::string method, std::string path, Handler handler, RunOn where) {
  Handler entry = std::move(handler);
  if (where == RunOn::blockingThread) {
    entry = [h = std::make_shared<const Handler>(std::move(entry))](RequestContext& c) -> HandlerResult {
      return c.continueOffLoop([h](RequestContext& c2) { return (*h)(c2); });
    };
  }
  state_->routes.push_back({std::move(method), std::move(path), std::move(entry)});
}

void WebServer::setFilter(Filter filter) { state_->filter = std::move(filter); }

void WebServer::setOnServing(std::function<void(std::string_view)> onServing) {
  state_->onServing = std::move(onServing);
}

void WebServer::setLoopTick(std::chrono::milliseconds every, std::function<void(std::size_t, std::size_t)> tick) {
  state_->tickEvery = every;
  state_->tick = std::move(tick);
}

std::uint16_t WebServer::port() const { return state_->port.load(); }

std::string WebServer::listenError() const {
  std::lock_guard lock(state_->mu);
  return state_->listenError;
}

bool WebServer::start(std::string_view address) {
  const std::shared_ptr<ServerState> state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->started || state->closing) return false;
    state->started = true;
  }
  auto listener = openListener(address);
  if (!listener) {
    std::lock_guard lock(state->mu);
    state->listenError = "listen " + std::string(address) + ": " + listener.error();
    return false;
  }

  const std::size_t threads = detail::loopThreadCount();
  auto loop = std::make_shared<Loop>(threads);
  // The listener's guard: the acceptor owns the descriptor from here on and
  // closes it however start() ends.
  asio::ip::tcp::acceptor acceptor(loop->first());
  {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    (void)::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&local), &length);
    try {
      acceptor.assign(local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), listener->fd);
    } catch (...) {
      ::close(listener->fd);
      throw;
    }
  }
  // Whatever way start() ends, the loop ends, its threads are joined and
  // the server forgets it before the acceptor closes the listener. Once the
  // first context has run its posted stop, the other threads end as they
  // run theirs; on any other way out every context is stopped at once.
  std::vector<std::thread> pool;
  bool stoppedInOrder = false;
  struct Stop {
    const std::shared_ptr<ServerState>& state;
    Loop& loop;
    std::vector<std::thread>& threads;
    const bool& inOrder;
    ~Stop() {
      if (!inOrder) loop.stop();
      for (auto& t : threads) t.join();
      std::lock_guard lock(state->mu);
      state->loop.reset();
    }
  } stop{state, *loop, pool, stoppedInOrder};
  loop->stopAccepting = [&acceptor] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  };
  {
    std::lock_guard lock(state->mu);
    if (state->closing) return false;
    state->loop = loop;
  }

  const bool colour = ::isatty(STDOUT_FILENO) == 1;
  std::string line = "⇨ http server started on ";
  line.append(colour ? "\x1b[32m" + listener->localAddress + "\x1b[0m" : listener->localAddress);
  line.push_back('\n');
  writeStdout(line);

  asio::co_spawn(loop->first(), detail::acceptLoop(state, loop, acceptor),
                 [state, loop = loop.get()](std::exception_ptr e) {
                   if (e) writeServerError("accept loop fault: " + detail::describe(e));
                   std::lock_guard lock(state->mu);
                   loop->requestStop();
                 });
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      pool.emplace_back([&ioc = *loop->contexts[i]] { detail::runLoop(ioc); });
    } catch (const std::system_error&) {
      std::lock_guard lock(state->mu);  // fewer threads serve all the same
      if (!loop->stopPosted) loop->dropContexts(i);
      break;
    }
  }
  state->port.store(listener->port);
  detail::startLoopTicks(*loop, state->tickEvery, state->tick);
  if (state->onServing) state->onServing(listener->localAddress);
  detail::runLoop(loop->first());
  // The first context ends only with its posted stop.
  stoppedInOrder = true;
  return true;
}

void WebServer::serveConnection(int fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  int domain = AF_UNIX;
  socklen_t length = sizeof domain;
  (void)::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length);
  int protocol = 0;
  length = sizeof protocol;
  (void)::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length);
  {
    asio::io_context ioc(1);
    const detail::Executor executor = ioc.get_executor();
    detail::Socket socket(executor);
    try {
      socket.assign(detail::Socket::protocol_type(domain, protocol), own);
      socket.non_blocking(true);
    } catch (const boost::system::system_error&) {
      if (!socket.is_open()) ::close(own);
      return;
    }
    auto conn = std::make_shared<Connection>(state_, std::weak_ptr<Loop>(), executor, std::move(socket), "local",
                                             Admission(nullptr, PeerKey{true, {}}));
    conn->inlineOnly = true;
    detail::spawnConnection(conn);
    conn.reset();
    detail::runLoop(ioc);
  }
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags);
}

void WebServer::close() {
  const std::shared_ptr<ServerState> state = state_;
  std::lock_guard lock(state->mu);
  state->closing = true;
  if (state->loop) state->loop->requestStop();
  state->pool->close();
}

}  // namespace webserver
