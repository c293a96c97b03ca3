#include "webserver/web_server.h"

#include <execinfo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

// GCC 12 with AddressSanitizer reports Beast's parser state as maybe used
// uninitialized; the report points into Beast and is a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#pragma GCC diagnostic pop

#include "webserver/fd_stream.h"
#include "webserver/http_date.h"
#include "webserver/listener.h"
#include "webserver/request_parser.h"
#include "webserver/server_output.h"
#include "webserver/socket_address.h"

namespace webserver {

namespace http = boost::beast::http;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kThreadStack = 1024 * 1024;  // instrumented frames are larger
#else
constexpr std::size_t kThreadStack = 256 * 1024;
#endif
constexpr int kKeepAliveSeconds = 180;
constexpr std::size_t kKeptReadBuffer = 16 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;

// After the last response of a connection: stop sending, then read and drop
// what the client still sends for a short while, so that closing does not
// reset the connection before the client has read the response.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

std::string errorText(int err) {
  const char* text = strerrordesc_np(err);
  return text ? std::string(text) : "error " + std::to_string(err);
}

std::string formatDelay(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// accept() failures that concern one pending connection only: accept again.
bool retryAcceptAtOnce(int err) {
  switch (err) {
    case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// accept() failures that may pass (resources run out): wait and accept again.
bool temporaryAcceptError(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EAGAIN: case ETIMEDOUT: case EPERM:
      return true;
    default:
      return false;
  }
}

void configureConnection(int fd) {
  const int on = 1;
  const int seconds = kKeepAliveSeconds;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void lingeringClose(int fd) {
  (void)::shutdown(fd, SHUT_WR);
  timeval tv{};
  tv.tv_usec = 250 * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  char scratch[4096];
  std::size_t total = 0;
  while (total < kLingerBytes && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
}

// The sink of a connection: the socket. Remembers whether a write failed.
class SocketSink : public ResponseSink {
 public:
  explicit SocketSink(FdStream& stream) : stream_(stream) {}
  std::optional<logging::Error> send(std::string_view head, std::string_view body) override {
    const int err = stream_.sendAll(head, body);
    if (err == 0) return std::nullopt;
    failed_ = true;
    return logging::Error("write " + errorText(err));
  }
  bool failed() const { return failed_; }

 private:
  FdStream& stream_;
  bool failed_ = false;
};

// Answers a request that could not be read as HTTP, then the connection ends.
void answerUnreadable(FdStream& stream, const boost::beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return;  // socket error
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
  if (stream.sendAll(head, body) == 0) lingeringClose(stream.fd());
}

// Empty lines before a request line are skipped (CR LF or a bare LF), also
// when they arrive in pieces. Returns with the buffer holding the first other
// byte, or with end_of_stream, a socket error, or bad_method after more empty
// lines than a header section may hold.
void skipEmptyLines(FdStream& stream, boost::beast::flat_buffer& buffer, boost::beast::error_code& ec) {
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
    if (buffer.size() != 0 && !lonelyCr) return;
    if (skipped > kHeaderLimit) {
      ec = http::error::bad_method;
      return;
    }
    const std::size_t got = stream.read_some(buffer.prepare(boost::beast::read_size(buffer, kReadSize)), ec);
    if (ec) {
      if (ec == boost::asio::error::eof) ec = lonelyCr ? http::error::partial_message : http::error::end_of_stream;
      return;
    }
    buffer.commit(got);
  }
}

void reportHandlerFault(const std::string& client, std::string_view what) {
  std::string text = "http: handler fault serving " + client + ": ";
  text.append(what);
  text.push_back('\n');
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  if (char** symbols = ::backtrace_symbols(frames, count)) {
    for (int i = 0; i < count; ++i) {
      text.append(symbols[i]);
      text.push_back('\n');
    }
    std::free(symbols);
  }
  writeStdout(text);
}

}  // namespace

namespace detail {

struct Connection;

struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

struct ServerState {
  std::vector<Route> routes;
  Filter filter;
  Handler notFound = [](RequestContext&) -> HandlerResult {
    return HandlerError::statusError(404, "Not Found");
  };
  Handler methodNotAllowed = [](RequestContext&) -> HandlerResult {
    return HandlerError::statusError(405, "Method Not Allowed");
  };

  std::mutex mu;
  std::condition_variable wake;  // cuts an accept retry delay short on close
  bool started = false;
  bool closing = false;
  int listenFd = -1;
  Connection* connections = nullptr;  // every open connection, linked
  std::atomic<std::uint16_t> port{0};

  void dispatch(RequestContext& c) const;
};

struct Connection {
  std::shared_ptr<ServerState> server;
  int fd = -1;
  std::string remote;
  Connection* prev = nullptr;
  Connection* next = nullptr;
};

void ServerState::dispatch(RequestContext& c) const {
  const Handler* handler = &notFound;
  for (const Route& r : routes) {
    if (r.path != c.path()) continue;
    if (r.method == c.method()) {
      handler = &r.handler;
      break;
    }
    handler = &methodNotAllowed;
  }
  const HandlerResult result = filter ? filter(c, *handler) : (*handler)(c);
  if (result) sendErrorReply(*result, c);
}

}  // namespace detail

namespace {

using detail::Connection;
using detail::ServerState;

void link(ServerState& s, Connection* c) {
  c->next = s.connections;
  if (s.connections) s.connections->prev = c;
  s.connections = c;
}

void unlink(ServerState& s, Connection* c) {
  if (c->prev) c->prev->next = c->next;
  if (c->next) c->next->prev = c->prev;
  if (s.connections == c) s.connections = c->next;
  c->prev = c->next = nullptr;
}

}  // namespace

// The serving functions have external linkage so that they are named in the
// stack trace of a handler fault.
namespace detail {

void serveConnection(Connection& conn) {
  FdStream stream(conn.fd);
  SocketSink sink(stream);
  RequestContext context(sink);
  context.setRemoteAddress(conn.remote);
  boost::beast::flat_buffer buffer;

  for (;;) {
    RequestParser parser(context);
    boost::beast::error_code ec;
    skipEmptyLines(stream, buffer, ec);
    if (!ec) http::read_header(stream, buffer, parser, ec);
    if (!ec && !parser.is_done()) {
      if (parser.expectsContinue() && context.version() >= 11 &&
          stream.sendAll("HTTP/1.1 100 Continue\r\n\r\n") != 0) {
        return;
      }
      http::read(stream, buffer, parser, ec);
    }
    if (ec) {
      answerUnreadable(stream, ec);
      return;
    }
    context.setKeepAlive(parser.keep_alive());

    try {
      conn.server->dispatch(context);
    } catch (const std::exception& e) {
      reportHandlerFault(conn.remote, e.what());
      return;
    } catch (...) {
      reportHandlerFault(conn.remote, "unknown exception");
      return;
    }
    (void)context.finish();
    if (sink.failed()) return;
    if (!context.keepAlive()) {
      lingeringClose(conn.fd);
      return;
    }
    // The connection may now stay idle for as long as the client likes.
    context.releaseLargeBuffers();
    if (buffer.size() == 0 && buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
  }
}

void* connectionMain(void* arg) {
  Connection* conn = static_cast<Connection*>(arg);
  try {
    serveConnection(*conn);
  } catch (const std::exception& e) {
    reportHandlerFault(conn->remote, e.what());
  } catch (...) {
    reportHandlerFault(conn->remote, "unknown exception");
  }
  const std::shared_ptr<ServerState> server = std::move(conn->server);
  {
    std::lock_guard lock(server->mu);
    unlink(*server, conn);
  }
  ::close(conn->fd);
  delete conn;
  return nullptr;
}

}  // namespace detail

namespace {

bool spawnConnectionThread(Connection* conn) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  (void)::pthread_attr_setstacksize(&attr, kThreadStack);
  (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, detail::connectionMain, conn);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) errno = rc;
  return rc == 0;
}

// Accepts until close() or a failure that does not pass.
void acceptLoop(const std::shared_ptr<ServerState>& state, int listenFd) {
  using std::chrono::milliseconds;
  milliseconds delay{0};
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      {
        std::lock_guard lock(state->mu);
        if (state->closing) return;
      }
      if (retryAcceptAtOnce(err)) continue;
      if (!temporaryAcceptError(err)) return;
      delay = delay.count() == 0 ? milliseconds{5} : std::min(delay * 2, milliseconds{1000});
      writeServerError("Accept error: " + errorText(err) + "; retrying in " + formatDelay(delay));
      std::unique_lock lock(state->mu);
      if (state->wake.wait_for(lock, delay, [&] { return state->closing; })) return;
      continue;
    }
    delay = milliseconds{0};
    configureConnection(fd);

    auto* conn = new Connection;
    conn->server = state;
    conn->fd = fd;
    conn->remote = formatSocketAddress(reinterpret_cast<const sockaddr*>(&peer), peerLength);
    {
      std::lock_guard lock(state->mu);
      if (state->closing) {
        ::close(fd);
        delete conn;
        return;
      }
      link(*state, conn);
    }
    if (!spawnConnectionThread(conn)) {
      writeServerError("cannot serve " + conn->remote + ": " + errorText(errno));
      {
        std::lock_guard lock(state->mu);
        unlink(*state, conn);
      }
      ::close(fd);
      delete conn;
    }
  }
}

}  // namespace

WebServer::WebServer() : state_(std::make_shared<ServerState>()) {}

WebServer::~WebServer() = default;

void WebServer::addRoute(std::string method, std::string path, Handler handler) {
  state_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void WebServer::setFilter(Filter filter) { state_->filter = std::move(filter); }

std::uint16_t WebServer::port() const { return state_->port.load(); }

bool WebServer::start(std::string_view address) {
  const std::shared_ptr<ServerState> state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->started || state->closing) return false;
    state->started = true;
  }
  std::optional<Listener> listener = openListener(address);
  if (!listener) return false;
  {
    std::lock_guard lock(state->mu);
    if (state->closing) {
      ::close(listener->fd);
      return false;
    }
    state->listenFd = listener->fd;
  }

  const bool colour = ::isatty(STDOUT_FILENO) == 1;
  std::string line = "⇨ http server started on ";
  line.append(colour ? "\x1b[32m" + listener->localAddress + "\x1b[0m" : listener->localAddress);
  line.push_back('\n');
  writeStdout(line);
  state->port.store(listener->port);

  acceptLoop(state, listener->fd);

  {
    std::lock_guard lock(state->mu);
    state->listenFd = -1;
  }
  ::close(listener->fd);
  return true;
}

void WebServer::serveConnection(int fd) {
  Connection conn;
  conn.server = state_;
  conn.fd = fd;
  conn.remote = "local";
  detail::serveConnection(conn);
}

void WebServer::close() {
  const std::shared_ptr<ServerState> state = state_;
  std::lock_guard lock(state->mu);
  state->closing = true;
  if (state->listenFd >= 0) (void)::shutdown(state->listenFd, SHUT_RDWR);
  for (Connection* c = state->connections; c; c = c->next) (void)::shutdown(c->fd, SHUT_RDWR);
  state->wake.notify_all();
}

}  // namespace webserver
