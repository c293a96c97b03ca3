#include "webserver/acceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "webserver/admission.h"
#include "webserver/connection.h"
#include "webserver/fault_report.h"
#include "webserver/session.h"
#include "webserver/socket_address.h"
#include "webserver/throttled_line.h"

namespace webserver::detail {

namespace {

constexpr int kKeepAliveSeconds = 180;
// accept4() calls per readiness of the listener, before other work gets a
// turn. The acceptor waits with async_wait and calls accept4() itself
// rather than async_accept: accept4 takes the connection close-on-exec
// atomically. Boost 1.81's accept (socket_ops::accept) calls plain accept(2)
// and never sets close-on-exec; setting it with fcntl afterwards leaves a
// window in which a reader tool forked on another thread inherits the
// socket, and with it the client's connection, for as long as the tool
// runs. It also takes a batch of connections per wake-up.
constexpr int kAcceptBatch = 64;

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

// "10.0.0.2:5000" -> "10.0.0.2", "[fe80::1]:80" -> "[fe80::1]".
std::string withoutPort(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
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
void takeConnection(const std::shared_ptr<ServerState>& state, const std::weak_ptr<Loop>& loop, int fd,
                    const sockaddr_storage& peer, socklen_t peerLength, ThrottledLine& refusals) {
  FdGuard guard{fd};
  {
    std::lock_guard lock(state->mu);
    ++state->taken;
    if (state->limits.failAccept != 0 && state->taken == state->limits.failAccept) throw std::bad_alloc();
  }
  const std::shared_ptr<Loop> owner = loop.lock();
  if (!owner) return;
  PeerKey key = peerKey(peer);
  const Refusal refusal = admit(*state, key);
  if (refusal == Refusal::closing) return;
  if (refusal != Refusal::none) {
    ::close(std::exchange(guard.fd, -1));
    const std::string from = withoutPort(formatSocketAddress(reinterpret_cast<const sockaddr*>(&peer), peerLength));
    refusals.report(refusal == Refusal::total ? "too many connections (" + std::to_string(state->limits.total) +
                                                    "); closed one from " + from
                                              : "too many connections from " + from + " (" +
                                                    std::to_string(state->limits.perAddress) + "); closed one");
    return;
  }
  Admission admission(state, std::move(key));
  configureConnection(fd);
  std::string remote = formatSocketAddress(reinterpret_cast<const sockaddr*>(&peer), peerLength);
  // The connection is made and served on the thread of its context.
  const std::size_t index = owner->pick();
  asio::io_context& home = *owner->contexts[index];
  asio::post(home, [state, loop, &home, index, owned = FdGuard{std::exchange(guard.fd, -1)}, family = peer.ss_family,
                    remote = std::move(remote), admission = std::move(admission)]() mutable {
    try {
      Socket socket(home.get_executor());
      socket.assign(Socket::protocol_type(family, IPPROTO_TCP), owned.fd);
      owned.fd = -1;  // the socket owns it now
      auto conn = std::make_shared<Connection>(state, loop, home.get_executor(), std::move(socket),
                                               std::move(remote), std::move(admission));
      // Runs only while the loop does, which the loop's owners keep alive.
      conn->reader.enable(conn->socket);
      if (const auto l = loop.lock()) conn->registerWith(*l, index);
      spawnConnection(conn);
    } catch (const std::exception& e) {
      reportConnectionFault(std::string("cannot serve a new connection: ") + e.what());
    }
  });
}

}  // namespace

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


}  // namespace webserver::detail
