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
// Connections: one detached thread per accepted connection (a 256 KiB stack),
// requests of one connection in order, no connection limit and no time-outs;
// TCP keep-alive probes after 180 s idle, every 180 s; TCP_NODELAY. Requests
// that are not valid HTTP/1.x are answered 400, a request line and header
// section over 64 KiB 431, a body over 1 MiB 413, each followed by closing
// the connection; so are a body whose length cannot be known (see
// request_parser.h), an HTTP/1.1 request without Host and a request with two
// Host headers. Empty lines before a request line are skipped. Between
// requests a connection gives back what a large request or reply left, so
// an idle connection holds a small fixed amount of memory.
// "Expect: 100-continue" is answered before the body is read.
// HTTP/1.0 and "Connection: close" close the connection after the response.
//
// A handler that throws: the connection is closed without a reply, one server
// error line "http: handler fault serving <client>: <what>" with the stack
// trace of the serving thread goes to standard output, and every other
// connection is served on.
//
// Routes and the filter must be set before start(). start() runs the accept
// loop on the calling thread; close() may be called from any thread.
// Destroying a WebServer does not stop it or its connections; connections
// keep what they need alive until they end.
#pragma once

#include <cstdint>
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

class WebServer {
 public:
  WebServer();
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  void addRoute(std::string method, std::string path, Handler handler);
  void setFilter(Filter filter);

  // Opens the listener for "host:port" (see listener.h), prints the start
  // line "⇨ http server started on <address>" (the address green when
  // standard output is a terminal), and serves until accepting fails for good
  // or close() is called. Temporary accept failures (out of descriptors or
  // memory) print "http: Accept error: <reason>; retrying in <delay>" and
  // retry after 5ms, 10ms, ... up to 1s. Returns false, printing nothing, when
  // the listener could not be opened, when the server was closed before, or
  // when start() was called before; true when serving has ended.
  bool start(std::string_view address);

  // Closes the listener and shuts down every open connection at once; a
  // running start() returns. Later calls of start() return false.
  void close();

  // Serves one connected stream socket on the calling thread, as a connection
  // of this server, until the connection ends; fd stays open. For fuzzing and
  // tests that drive the frame without a listener.
  void serveConnection(int fd);

  // The bound port once the start line is out; 0 before that.
  std::uint16_t port() const;

 private:
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace webserver
