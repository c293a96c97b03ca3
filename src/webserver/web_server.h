// WebServer: the HTTP/1.x server frame. It owns the listening socket, reads
// requests, routes each to at most one handler inside the filter, and answers
// by itself what no handler serves.
//
// Routing is on the request path as sent (before percent-decoding, query
// excluded), compared byte for byte with each route's path, and on the exact
// method. No route with that path: the not-found handler (status error 404
// "Not Found"). A route with that path but another method: the
// method-not-allowed handler (405 "Method Not Allowed"; HEAD is a method of
// its own; no Allow header). The chosen handler runs inside the filter; an
// error result goes to sendErrorReply. Nothing is logged per request.
//
// Connections are served on an event loop: Boost.Asio io_contexts, one per
// loop thread (one thread per CPU the process may use, at most 4; the thread
// calling start() is one of them), each connection one coroutine that stays
// on the thread that took it (round robin).
// Requests of one connection are answered one after another in order
// (pipelining included), requests of different connections in parallel.
// Handlers run where their route says (RunOn): on the loop, for handlers
// that never block, or on a thread of a BlockingPool (the default, for a
// handler that may block); a handler on the loop may hand blocking work to
// RequestContext::continueOffLoop. The filter and the built-in handlers
// always run on the loop, so a filter must never block; when the handler
// continued off the loop, what the filter does after calling it happens
// before that work, and the filter's result is not used. While a handler
// runs off the loop the connection is watched and the request's stop token
// stopped when the client goes (request_context.h); the server then closes
// the connection without adding a reply.
//
// Time-outs and caps (server_limits.h): idle 60 s, a request 30 s from its
// first byte to its end, a reply the client takes nothing of for 30 s (the
// connection is reset), 32 connections per non-loopback peer (an IPv6 peer
// counted per /64) and 4,096 in all, of which 256 are kept for loopback
// clients, beyond which new connections are closed at once; none of the
// time-outs applies while a handler runs. TCP keep-alive probes after 180 s
// idle, every 180 s; TCP_NODELAY; a kernel send buffer of 256 KiB, so that a
// client that reads nothing pins little kernel memory. When the connection count
// has fallen well below its peak, freed heap goes back to the system. While
// a handler runs off the loop, a client that sends more than a header
// section's limit meanwhile is taken for gone. Requests that are not valid HTTP/1.x
// are answered 400, a request line and header section over 64 KiB 431, a
// body over 1 MiB 413, each followed by closing the connection; so are a body
// whose length cannot be known (see request_parser.h), an HTTP/1.1 request
// without Host and a request with two Host headers. Empty lines before a
// request line are skipped. Between requests a connection gives back what a
// large request or reply left, so an idle connection holds a small fixed
// amount of memory. "Expect: 100-continue" is answered before the body is
// read. HTTP/1.0 and "Connection: close" close the connection after the
// response.
//
// A handler that throws: the connection is closed without a reply, one server
// error line "http: handler fault serving <client>: <what>" with the stack
// trace of the serving thread goes to standard output, and every other
// connection is served on. A failure while taking one new connection (out of
// memory) closes that connection only, and the server goes on accepting;
// accept() failures back off (5 ms doubling to 1 s) and, like connections
// refused at a cap, give at most one server error line a second, with a
// count of what happened meanwhile. The listening socket is closed on every
// way out of start().
//
// Routes and the filter must be set before start(). close() may be called
// from any thread. Destroying a WebServer does not stop it; work running off
// the loop keeps what it needs alive until it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "webserver/cors_filter.h"
#include "webserver/error_reply.h"
#include "webserver/handler.h"
#include "webserver/request_context.h"

namespace webserver {

namespace detail {
struct ServerState;
}

// Where a route's handler runs: on a thread of its own, where it may block
// (the default), or on the event loop, which it must never block.
enum class RunOn { blockingThread, eventLoop };

class WebServer {
 public:
  WebServer();
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  void addRoute(std::string method, std::string path, Handler handler, RunOn where = RunOn::blockingThread);
  void setFilter(Filter filter);

  // Opens the listener for "host:port" (see listener.h), prints the start
  // line "⇨ http server started on <address>" (the address green when
  // standard output is a terminal), and serves until accepting fails for good
  // or close() is called. Temporary accept failures (out of descriptors or
  // memory) print "http: Accept error: <reason>; retrying in <delay>" and
  // retry after 5ms, 10ms, ... up to 1s (at most one such line a second).
  // Returns false, printing nothing, when the listener could not be opened
  // (listenError() then says why), when the server was closed before, or
  // when start() was called before; true when serving has ended.
  bool start(std::string_view address);

  // Why the last start() could not open its listener, as
  // "listen <address>: <reason>" (e.g. "listen 0.0.0.0:8899: address already
  // in use"); empty when it could. For the caller to log.
  std::string listenError() const;

  // Posts a stop to each loop thread of a running start(), which closes the
  // listener, shuts down every connection it serves and stops the token of
  // every handler it runs off the loop, and ends; start() then returns.
  // Returns at once, also when called from a handler; later calls of start()
  // return false.
  void close();

  // Serves one connected stream socket on the calling thread, as a connection
  // of this server, until the connection ends; fd stays open. Every handler
  // runs on the calling thread too. For fuzzing and tests that drive the
  // frame without a listener.
  void serveConnection(int fd);

  // Hooks for a service manager; set before start(). onServing runs on the
  // thread of start() once the listener is open and the start line is out,
  // with the listening address. tick(loop, loops) runs on each event loop
  // (0 <= loop < loops) right when serving begins and then every `every`
  // while the loop turns: a loop that is stuck stops ticking.
  void setOnServing(std::function<void(std::string_view address)> onServing);
  void setLoopTick(std::chrono::milliseconds every, std::function<void(std::size_t loop, std::size_t loops)> tick);

  // The bound port once the start line is out; 0 before that.
  std::uint16_t port() const;

 private:
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace webserver
