#include "webserver/web_server.h"

#include <execinfo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
// GCC 12 with AddressSanitizer reports Beast's parser state as maybe used
// uninitialized; the report points into Beast and is a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#pragma GCC diagnostic pop

#include "logging/core/logger.h"
#include "webserver/blocking_pool.h"
#include "webserver/http_date.h"
#include "webserver/listener.h"
#include "webserver/log_throttle.h"
#include "webserver/request_parser.h"
#include "webserver/server_limits.h"
#include "webserver/server_output.h"
#include "webserver/socket_address.h"
#include "webserver/throttled_line.h"

// GCC 12 takes Asio's coroutine frame allocator (aligned_alloc, released by
// its own operator delete) for a mismatched pair; it is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace webserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
using Socket = asio::generic::stream_protocol::socket;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr int kKeepAliveSeconds = 180;
constexpr std::size_t kKeptReadBuffer = 16 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kMaxLoopThreads = 4;
// Handlers off the loop at once; more wait their turn (the reader lock lets
// one card read run at a time anyway).
constexpr std::size_t kMaxBlockingThreads = 16;
// While a handler runs off the loop, what the client sends meanwhile (its
// next request) is read ahead up to a header section's limit; more than that
// is no request but abuse of the wait (it would hide the client's close):
// the handler is stopped and the connection closed.
constexpr std::size_t kWatchReadAhead = kHeaderLimit;
// Replies larger than this are watched until the client has taken them.
constexpr std::size_t kDrainWatchSize = 16 * 1024;
// accept() calls per readiness of the listener, before other work gets a turn.
constexpr int kAcceptBatch = 64;
// Connections gone since the peak before freed heap is given back.
constexpr std::size_t kTrimAfter = 256;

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
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ETIMEDOUT: case EPERM:
      return true;
    default:
      return false;
  }
}

// The kernel's send buffer of a connection, 256 KiB as the kernel counts it
// (it doubles the value set): it holds about 190 KB of reply, so that a
// client that does not read pins little kernel memory (200 of them under
// 64 MB), and a client that reads is not slowed on a LAN.
constexpr int kSendBuffer = 128 * 1024;

void configureConnection(int fd) {
  const int on = 1;
  const int seconds = kKeepAliveSeconds;
  const int sendBuffer = kSendBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Where a connection comes from, for the caps: loopback (the front desk on
// this host) or a remote peer, and the key under which that peer's
// connections are counted against the per-address cap. The per-address cap
// stays: it keeps one LAN host from taking all the remote slots alone. An
// IPv4 peer is its address; an IPv6 peer its /64, the prefix that one host
// is given and within which it can pick addresses freely.
struct PeerKey {
  bool loopback = false;
  std::string key;
};

PeerKey peerKey(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    const auto* b = reinterpret_cast<const unsigned char*>(&a.sin_addr);
    if (b[0] == 127) return {true, {}};
    return {false, std::string(reinterpret_cast<const char*>(b), 4)};
  }
  if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) return {true, {}};
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      const auto* b = reinterpret_cast<const unsigned char*>(&a.sin6_addr) + 12;
      if (b[0] == 127) return {true, {}};
      return {false, std::string(reinterpret_cast<const char*>(b), 4)};
    }
    return {false, std::string(reinterpret_cast<const char*>(&a.sin6_addr), 8)};
  }
  return {false, {}};  // no address to count it under: only the total cap
}

// "10.0.0.2:5000" -> "10.0.0.2", "[fe80::1]:80" -> "[fe80::1]".
std::string withoutPort(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

// The threads of the event loop: one per CPU this process may run on, at
// most kMaxLoopThreads.
std::size_t loopThreadCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  return std::clamp<std::size_t>(cpus, 1, kMaxLoopThreads);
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

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Writes what the socket takes at once, without waiting. Returns the bytes
// written, or -1 with errno.
ssize_t sendNow(int fd, std::string_view a, std::string_view b) {
  iovec parts[2];
  parts[0].iov_base = const_cast<char*>(a.data());
  parts[0].iov_len = a.size();
  parts[1].iov_base = const_cast<char*>(b.data());
  parts[1].iov_len = b.size();
  msghdr msg{};
  msg.msg_iov = a.empty() ? parts + 1 : parts;
  msg.msg_iovlen = a.empty() || b.empty() ? 1 : 2;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

namespace detail {

struct Connection;

struct Route {
  std::string method;
  std::string path;
  Handler handler;  // what the filter calls, on the loop
};

// The event loop of one start(): owned by start() and by work running off
// the loop, so that it outlives every use of its executors.
//
// It is one io_context per thread: a connection stays on the thread that
// took it, so its work needs no lock and no hand-over between threads (one
// io_context shared by the threads measured 0.7-0.8 of nginx's requests per
// second on the benchmark; see bench/README.md).
struct Loop {
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Work> busy;  // a context without connections waits for them
  std::atomic<std::size_t> next{0};

  explicit Loop(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      busy.push_back(asio::make_work_guard(*contexts.back()));
      // Opens the context's descriptors (epoll, its wake-up and timer) now
      // rather than with its first connection.
      asio::steady_timer opener(*contexts.back());
    }
  }
  asio::io_context& first() { return *contexts.front(); }
  // The context of the next connection, round robin.
  asio::io_context& pick() { return *contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()]; }
  void stop() {
    for (auto& c : contexts) c->stop();
  }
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
  ServerLimits limits = ServerLimits::fromEnvironment();
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(kMaxBlockingThreads);

  mutable std::mutex mu;
  bool started = false;
  bool closing = false;
  int listenFd = -1;
  std::string listenError;
  std::shared_ptr<Loop> loop;                          // of the running start()
  std::unordered_set<int> connectionFds;               // for close()
  std::unordered_map<std::string, std::size_t> perAddress;
  std::size_t openConnections = 0;
  std::size_t remoteConnections = 0;  // of openConnections, those not from loopback
  std::size_t peakConnections = 0;    // since the heap was last trimmed
  std::size_t taken = 0;  // connections accepted, for the fail_accept test hook
  // The stop of every handler running off the loop, for close().
  std::unordered_map<std::uint64_t, std::stop_source> running;
  std::uint64_t lastRunning = 0;
  std::atomic<std::uint16_t> port{0};

  // Runs the filter and the handler on the calling thread. Returns the work
  // that the handler left for a blocking thread; without it, an error result
  // went to sendErrorReply.
  RequestContext::Continuation dispatch(RequestContext& c, bool deferAllowed) const;

  // After a flood the heap keeps what the connections took: when the count
  // has fallen to half of its peak (and by a good number), what is free is
  // given back to the system, on a thread of the pool (it takes a while
  // for a large heap). mu held.
  bool shouldTrim() {
    if (peakConnections < openConnections * 2 + kTrimAfter) return false;
    peakConnections = openConnections;
    return true;
  }
  void trimHeap() {
    (void)pool->submit([] { (void)::malloc_trim(0); });
  }
};

// A connection's registration with the server: its descriptor for close()
// and its place under the caps. Released when the connection ends.
class Admission {
 public:
  Admission(std::shared_ptr<ServerState> server, int fd, PeerKey peer)
      : server_(std::move(server)), fd_(fd), peer_(std::move(peer)) {}
  Admission(Admission&& o) noexcept : server_(std::move(o.server_)), fd_(o.fd_), peer_(std::move(o.peer_)) {}
  Admission& operator=(Admission&&) = delete;
  ~Admission() {
    if (!server_) return;
    bool trim = false;
    {
      std::lock_guard lock(server_->mu);
      server_->connectionFds.erase(fd_);
      --server_->openConnections;
      if (!peer_.loopback) --server_->remoteConnections;
      if (!peer_.key.empty()) {
        auto it = server_->perAddress.find(peer_.key);
        if (it != server_->perAddress.end() && --it->second == 0) server_->perAddress.erase(it);
      }
      trim = server_->shouldTrim();
    }
    if (trim) server_->trimHeap();
  }

 private:
  std::shared_ptr<ServerState> server_;
  int fd_;
  PeerKey peer_;
};

// The sink of a connection: its socket. On the loop it writes what the
// socket takes at once and leaves the rest to the connection's coroutine
// (pending()); off the loop it waits until everything is written, or until
// the client has taken nothing for the write time-out.
class ConnectionSink : public ResponseSink {
 public:
  ConnectionSink(int fd, std::chrono::milliseconds writeTimeout) : fd_(fd), writeTimeout_(writeTimeout) {}

  std::optional<logging::Error> send(std::string_view head, std::string_view body) override {
    head_ = head;
    body_ = body;
    done_ = 0;
    const std::size_t total = head.size() + body.size();
    for (;;) {
      const ssize_t n = sendNow(fd_, rest(head_), restBody());
      if (n >= 0) {
        done_ += static_cast<std::size_t>(n);
        if (done_ == total) return std::nullopt;
        continue;
      }
      const int err = errno;
      if (!wouldBlock(err)) {
        failed_ = true;
        return logging::Error("write " + errorText(err));
      }
      if (!blocking_) return std::nullopt;  // the coroutine writes the rest
      if (!waitWritable()) {
        failed_ = true;
        timedOut_ = true;
        return logging::Error("write: the client took nothing for too long");
      }
    }
  }

  void setBlocking(bool blocking) { blocking_ = blocking; }
  bool pending() const { return !failed_ && done_ < head_.size() + body_.size(); }
  std::string_view pendingHead() const { return rest(head_); }
  std::string_view pendingBody() const { return restBody(); }
  void markFailed(bool timedOut) {
    failed_ = true;
    timedOut_ = timedOut_ || timedOut;
  }
  bool failed() const { return failed_; }
  bool timedOut() const { return timedOut_; }
  void reset() {
    head_ = body_ = {};
    done_ = 0;
  }
  std::size_t size() const { return head_.size() + body_.size(); }

 private:
  std::string_view rest(std::string_view head) const { return done_ < head.size() ? head.substr(done_) : std::string_view{}; }
  std::string_view restBody() const {
    return done_ <= head_.size() ? body_ : body_.substr(done_ - head_.size());
  }
  bool waitWritable() {
    pollfd p{fd_, POLLOUT, 0};
    for (;;) {
      const int r = ::poll(&p, 1, static_cast<int>(writeTimeout_.count()));
      if (r > 0) return true;  // writable, or an error that the next write reports
      if (r == 0) return false;
      if (errno != EINTR) return true;
    }
  }

  int fd_;
  std::chrono::milliseconds writeTimeout_;
  bool blocking_ = false;
  bool failed_ = false;
  bool timedOut_ = false;
  std::string_view head_;
  std::string_view body_;
  std::size_t done_ = 0;
};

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

RequestContext::Continuation ServerState::dispatch(RequestContext& c, bool deferAllowed) const {
  const Handler* handler = &notFound;
  for (const Route& r : routes) {
    if (r.path != c.path()) continue;
    if (r.method == c.method()) {
      handler = &r.handler;
      break;
    }
    handler = &methodNotAllowed;
  }
  c.setDeferAllowed(deferAllowed);
  const HandlerResult result = filter ? filter(c, *handler) : (*handler)(c);
  c.setDeferAllowed(false);
  RequestContext::Continuation rest = c.takeContinuation();
  if (rest) return rest;
  if (result) sendErrorReply(*result, c);
  return nullptr;
}

// A handler's work off the loop, on a thread of the blocking pool. External
// linkage so that it is named in the stack trace of a handler fault.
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

// A handler running off the loop, known to the server so that close() can
// stop it.
class RunningHandler {
 public:
  RunningHandler(std::shared_ptr<ServerState> server, std::stop_source stop) : server_(std::move(server)) {
    std::lock_guard lock(server_->mu);
    id_ = ++server_->lastRunning;
    if (server_->closing) stop.request_stop();
    server_->running.emplace(id_, std::move(stop));
  }
  RunningHandler(const RunningHandler&) = delete;
  RunningHandler& operator=(const RunningHandler&) = delete;
  ~RunningHandler() {
    std::lock_guard lock(server_->mu);
    server_->running.erase(id_);
  }

 private:
  std::shared_ptr<ServerState> server_;
  std::uint64_t id_ = 0;
};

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

// Runs rest on the blocking pool while the loop watches the client; resumes
// with rest's outcome once it has ended.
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
  {
    const RunningHandler running(conn.server, conn.stop);
    co_await (watchClient(self) || awaitWork(self, context, std::move(rest), out));
  }
  conn.sink.setBlocking(false);
  context.setStopToken({});
  co_return out;
}

// Reads more into the connection's buffer. timed_out when the phase's
// deadline passed.
asio::awaitable<error_code> readMore(Connection& conn) {
  error_code ec;
  const std::size_t n = co_await conn.socket.async_read_some(
      conn.buffer.prepare(boost::beast::read_size(conn.buffer, kReadSize)),
      asio::redirect_error(asio::use_awaitable, ec));
  conn.buffer.commit(n);
  if (conn.expired) co_return asio::error::timed_out;
  co_return ec;
}

// Writes a and then b, what the socket takes at once first; the client must
// take some of it at least every write time-out.
asio::awaitable<bool> writeAll(Connection& conn, std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    ssize_t n = sendNow(conn.socket.native_handle(), a, b);
    if (n < 0) {
      if (!wouldBlock(errno)) co_return false;
      conn.setPhase(Phase::write, conn.server->limits.write);
      error_code ec;
      co_await conn.socket.async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (conn.expired || ec) {
        if (conn.expired) conn.resetOnClose = true;
        co_return false;
      }
      continue;
    }
    std::size_t done = static_cast<std::size_t>(n);
    const std::size_t fromA = std::min(done, a.size());
    a.remove_prefix(fromA);
    b.remove_prefix(done - fromA);
  }
  co_return true;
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

}  // namespace detail

namespace {

using detail::Admission;
using detail::Connection;
using detail::Loop;
using detail::ServerState;

// A flood can make connections fail by the thousand (out of memory): one
// line a second.
LogThrottle connectionFaultLines;

void reportConnectionFault(const std::string& text) {
  std::size_t heldBack = 0;
  if (!connectionFaultLines.admit(heldBack)) return;
  writeServerError(heldBack == 0 ? text
                                 : text + " (" + std::to_string(heldBack) + " more since the last line)");
}

void spawnConnection(const std::shared_ptr<Connection>& conn) {
  asio::co_spawn(conn->executor, detail::connectionSession(conn), [remote = conn->remote](std::exception_ptr e) {
    if (e) reportConnectionFault("connection " + remote + " ended by a fault: " + describe(e));
  });
}

// Closes a descriptor on scope exit unless released.
struct FdGuard {
  int fd = -1;
  FdGuard(int f) : fd(f) {}
  FdGuard(FdGuard&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  FdGuard& operator=(FdGuard&&) = delete;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Registers one accepted connection and starts serving it; fd is closed on
// every way out that does not serve it. A connection over a cap is closed at
// once. Throws only what running out of memory throws.
void takeConnection(const std::shared_ptr<ServerState>& state, const std::weak_ptr<Loop>& loop, int fd, const sockaddr_storage& peer, socklen_t peerLength,
                    ThrottledLine& refusals) {
  FdGuard guard{fd};
  PeerKey key = peerKey(peer);
  bool overTotal = false;
  bool overAddress = false;
  {
    std::lock_guard lock(state->mu);
    ++state->taken;
    if (state->limits.failAccept != 0 && state->taken == state->limits.failAccept) throw std::bad_alloc();
    if (state->closing) return;
    // Remote peers share the total less the loopback reserve, so that no
    // LAN host can shut the front desk on this host out.
    const ServerLimits& limits = state->limits;
    overTotal = state->openConnections >= limits.total ||
                (!key.loopback && state->remoteConnections >= limits.total - std::min(limits.loopbackReserve, limits.total));
    if (!overTotal && !key.key.empty()) {
      auto it = state->perAddress.find(key.key);
      overAddress = it != state->perAddress.end() && it->second >= limits.perAddress;
    }
    if (!overTotal && !overAddress) {
      state->connectionFds.insert(fd);
      ++state->openConnections;
      state->peakConnections = std::max(state->peakConnections, state->openConnections);
      if (!key.loopback) ++state->remoteConnections;
      if (!key.key.empty()) ++state->perAddress[key.key];
    }
  }
  if (overTotal || overAddress) {
    ::close(std::exchange(guard.fd, -1));
    const std::string from =
        withoutPort(formatSocketAddress(reinterpret_cast<const sockaddr*>(&peer), peerLength));
    refusals.report(overTotal ? "too many connections (" + std::to_string(state->limits.total) +
                                    "); closed one from " + from
                              : "too many connections from " + from + " (" +
                                    std::to_string(state->limits.perAddress) + "); closed one");
    return;
  }
  Admission admission(state, fd, std::move(key));
  configureConnection(fd);
  std::string remote = formatSocketAddress(reinterpret_cast<const sockaddr*>(&peer), peerLength);
  // The connection is made and served on the thread of its context.
  asio::io_context& home = loop.lock()->pick();
  asio::post(home, [state, loop, &home, owned = FdGuard{std::exchange(guard.fd, -1)}, family = peer.ss_family,
                    remote = std::move(remote), admission = std::move(admission)]() mutable {
    try {
      Socket socket(home.get_executor());
      socket.assign(Socket::protocol_type(family, IPPROTO_TCP), owned.fd);
      owned.fd = -1;  // the socket owns it now
      auto conn = std::make_shared<Connection>(state, loop, home.get_executor(), std::move(socket),
                                               std::move(remote), std::move(admission));
      spawnConnection(conn);
    } catch (const std::exception& e) {
      reportConnectionFault(std::string("cannot serve a new connection: ") + e.what());
    }
  });
}

// Accepts until close() or a failure that does not pass. A failure while
// taking one connection closes that connection only.
asio::awaitable<void> acceptLoop(std::shared_ptr<ServerState> state, std::weak_ptr<Loop> loop,
                                 asio::ip::tcp::acceptor& acceptor) {
  using std::chrono::milliseconds;
  const auto executor = co_await asio::this_coro::executor;
  ThrottledLine acceptErrors(executor);
  ThrottledLine refusals(executor);
  asio::steady_timer backoff(executor);
  milliseconds delay{0};
  const int listenFd = acceptor.native_handle();
  for (;;) {
    error_code ec;
    co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(state->mu);
      if (state->closing) co_return;
    }
    if (ec) co_return;
    for (int i = 0; i < kAcceptBatch; ++i) {
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (wouldBlock(err)) break;
        {
          std::lock_guard lock(state->mu);
          if (state->closing) co_return;
        }
        if (retryAcceptAtOnce(err)) continue;
        if (!temporaryAcceptError(err)) co_return;
        delay = delay.count() == 0 ? milliseconds{5} : std::min(delay * 2, milliseconds{1000});
        acceptErrors.report("Accept error: " + errorText(err) + "; retrying in " + formatDelay(delay));
        backoff.expires_after(delay);
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      delay = milliseconds{0};
      try {
        takeConnection(state, loop, fd, peer, peerLength, refusals);
      } catch (const std::exception& e) {
        acceptErrors.report(std::string("cannot serve a new connection: ") + e.what());
      } catch (...) {
        acceptErrors.report("cannot serve a new connection: unknown exception");
      }
    }
  }
}

// One thread of the event loop. A fault escaping a handler (there should be
// none) is reported and the thread runs on.
void runLoop(asio::io_context& ioc) {
  // A loop thread never waits for log output: a stalled standard output
  // must not stop the serving.
  struct MustNotWait {
    bool before = logging::threadMustNotWait();
    MustNotWait() { logging::setThreadMustNotWait(true); }
    ~MustNotWait() { logging::setThreadMustNotWait(before); }
  } mustNotWait;
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      writeServerError(std::string("event loop fault: ") + e.what());
    } catch (...) {
      writeServerError("event loop fault: unknown exception");
    }
  }
}

}  // namespace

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

  const std::size_t threads = loopThreadCount();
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
  {
    std::lock_guard lock(state->mu);
    if (state->closing) return false;
    state->listenFd = listener->fd;
    state->loop = loop;
  }
  // Whatever way start() ends, the loop stops, its threads are joined and
  // the server forgets the listener before the acceptor closes it.
  std::vector<std::thread> pool;
  struct Stop {
    const std::shared_ptr<ServerState>& state;
    Loop& loop;
    std::vector<std::thread>& threads;
    ~Stop() {
      loop.stop();
      for (auto& t : threads) t.join();
      std::lock_guard lock(state->mu);
      state->listenFd = -1;
      state->loop.reset();
    }
  } stop{state, *loop, pool};

  const bool colour = ::isatty(STDOUT_FILENO) == 1;
  std::string line = "⇨ http server started on ";
  line.append(colour ? "\x1b[32m" + listener->localAddress + "\x1b[0m" : listener->localAddress);
  line.push_back('\n');
  writeStdout(line);

  asio::co_spawn(loop->first(), acceptLoop(state, loop, acceptor), [loop = loop.get()](std::exception_ptr e) {
    if (e) writeServerError("accept loop fault: " + describe(e));
    loop->stop();
  });
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      pool.emplace_back([&ioc = *loop->contexts[i]] { runLoop(ioc); });
    } catch (const std::system_error&) {
      while (loop->contexts.size() > i) {  // fewer threads serve all the same
        loop->busy.pop_back();
        loop->contexts.pop_back();
      }
      break;
    }
  }
  state->port.store(listener->port);
  runLoop(loop->first());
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
    const Executor executor = ioc.get_executor();
    Socket socket(executor);
    try {
      socket.assign(Socket::protocol_type(domain, protocol), own);
      socket.non_blocking(true);
    } catch (const boost::system::system_error&) {
      if (!socket.is_open()) ::close(own);
      return;
    }
    auto conn = std::make_shared<Connection>(state_, std::weak_ptr<Loop>(), executor, std::move(socket), "local",
                                             Admission(nullptr, own, PeerKey{true, {}}));
    conn->inlineOnly = true;
    spawnConnection(conn);
    conn.reset();
    runLoop(ioc);
  }
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags);
}

void WebServer::close() {
  const std::shared_ptr<ServerState> state = state_;
  std::lock_guard lock(state->mu);
  state->closing = true;
  if (state->listenFd >= 0) (void)::shutdown(state->listenFd, SHUT_RDWR);
  for (int fd : state->connectionFds) (void)::shutdown(fd, SHUT_RDWR);
  for (auto& [id, stop] : state->running) stop.request_stop();
  if (state->loop) state->loop->stop();
  state->pool->close();
}

}  // namespace webserver
