#include "logging/writers/conn_writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/base/internal_error.h"
#include "logging/base/stop_deadline.h"

namespace logging {

namespace {

using Clock = std::chrono::steady_clock;

struct NetKind {
  int family = AF_UNSPEC;
  int type = SOCK_STREAM;
};

std::optional<NetKind> netKind(std::string_view net) {
  if (net == "tcp") return NetKind{AF_UNSPEC, SOCK_STREAM};
  if (net == "tcp4") return NetKind{AF_INET, SOCK_STREAM};
  if (net == "tcp6") return NetKind{AF_INET6, SOCK_STREAM};
  if (net == "udp") return NetKind{AF_UNSPEC, SOCK_DGRAM};
  if (net == "udp4") return NetKind{AF_INET, SOCK_DGRAM};
  if (net == "udp6") return NetKind{AF_INET6, SOCK_DGRAM};
  if (net == "unix") return NetKind{AF_UNIX, SOCK_STREAM};
  if (net == "unixgram") return NetKind{AF_UNIX, SOCK_DGRAM};
  if (net == "unixpacket") return NetKind{AF_UNIX, SOCK_SEQPACKET};
  return std::nullopt;
}

std::string sysText(int err) { return std::strerror(err); }

std::string sslErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string peerText(const ConnOptions& o) { return "conn " + o.net + " " + o.addr; }

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events`; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, remainingMs(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

void setBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Connects the non-blocking socket `fd` to `sa` by the deadline; 0 or errno.
int connectBy(int fd, const sockaddr* sa, socklen_t len, Clock::time_point deadline) {
  if (::connect(fd, sa, len) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (!waitFor(fd, POLLOUT, deadline)) return ETIMEDOUT;
  int err = 0;
  socklen_t errLen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return errno;
  return err;
}

}  // namespace

ConnWriter::ConnWriter(ConnOptions options) : opt_(std::move(options)), outage_(opt_.backOff) {}

ConnWriter::~ConnWriter() {
  disconnect();
  if (ctx_) SSL_CTX_free(ctx_);
}

void ConnWriter::disconnect() {
  if (ssl_) {
    // One close_notify, without waiting for the peer's answer.
    setBlocking(fd_, false);
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<Error> ConnWriter::connect() {
  const std::string what = "dial " + opt_.net + " " + opt_.addr + ": ";
  const auto kind = netKind(opt_.net);
  if (!kind) return Error(what + "unknown network " + opt_.net);
  if (opt_.tls && kind->type == SOCK_DGRAM) return Error(what + "TLS needs a stream connection");
  const auto deadline = Clock::now() + opt_.connectTimeout;
  std::string host;
  int lastErr = 0;

  if (kind->family == AF_UNIX) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (opt_.addr.empty() || opt_.addr.size() >= sizeof sa.sun_path)
      return Error(what + "invalid socket path");
    std::memcpy(sa.sun_path, opt_.addr.data(), opt_.addr.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + opt_.addr.size() + 1);
    if (sa.sun_path[0] == '@') {  // an abstract socket
      sa.sun_path[0] = '\0';
      --len;
    }
    const int fd = ::socket(AF_UNIX, kind->type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error(what + sysText(errno));
    lastErr = connectBy(fd, reinterpret_cast<sockaddr*>(&sa), len, deadline);
    if (lastErr != 0) {
      ::close(fd);
      return Error(what + sysText(lastErr));
    }
    fd_ = fd;
    host = opt_.addr;
  } else {
    std::string port;
    if (!opt_.addr.empty() && opt_.addr.front() == '[') {
      const auto close = opt_.addr.find(']');
      if (close == std::string::npos || close + 1 >= opt_.addr.size() || opt_.addr[close + 1] != ':')
        return Error(what + "invalid address");
      host = opt_.addr.substr(1, close - 1);
      port = opt_.addr.substr(close + 2);
    } else {
      const auto colon = opt_.addr.rfind(':');
      if (colon == std::string::npos) return Error(what + "missing port in address");
      host = opt_.addr.substr(0, colon);
      port = opt_.addr.substr(colon + 1);
      if (host.find(':') != std::string::npos) return Error(what + "too many colons in address");
    }
    addrinfo hints{};
    hints.ai_family = kind->family;
    hints.ai_socktype = kind->type;
    addrinfo* res = nullptr;
    if (const int r = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); r != 0)
      return Error(what + ::gai_strerror(r));
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        lastErr = errno;
        continue;
      }
      lastErr = connectBy(fd, ai->ai_addr, ai->ai_addrlen, deadline);
      if (lastErr == 0) {
        fd_ = fd;
        break;
      }
      ::close(fd);
      if (lastErr == ETIMEDOUT) break;
    }
    ::freeaddrinfo(res);
    if (fd_ < 0) return Error(what + sysText(lastErr ? lastErr : EHOSTUNREACH));
    if (kind->type == SOCK_STREAM) {
      const int on = 1, idle = 15, interval = 15;
      ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
  }
  stream_ = kind->type != SOCK_DGRAM;

  if (opt_.tls) {
    if (auto err = startTls(host)) {
      disconnect();
      return Error(what + err->text);
    }
  }
  setBlocking(fd_, true);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(opt_.writeTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((opt_.writeTimeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return std::nullopt;
}

std::optional<Error> ConnWriter::startTls(const std::string& host) {
  if (ctx_ == nullptr) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return Error(sslErrorText());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (opt_.insecureSkipVerify) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    } else {
      if (SSL_CTX_set_default_verify_paths(ctx_) != 1) return Error(sslErrorText());
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
  }
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return Error(sslErrorText());
  SSL_set_fd(ssl_, fd_);
  in6_addr ip{};
  const bool isIp = ::inet_pton(AF_INET, host.c_str(), &ip) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip) == 1;
  if (!isIp && !host.empty()) SSL_set_tlsext_host_name(ssl_, host.c_str());
  if (!opt_.insecureSkipVerify) {
    // OpenSSL takes an empty name as "check no name": any certificate from a
    // trusted authority would pass.
    if (host.empty()) return Error("no host name to verify the server's certificate against");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    const int ok = isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1) return Error("cannot verify the name " + host);
  }
  const auto deadline = Clock::now() + opt_.connectTimeout;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl_);
    if (r == 1) return std::nullopt;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
        return Error("TLS handshake timed out");
      continue;
    }
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK)
      return Error(std::string("TLS handshake: certificate verify failed: ") +
                   X509_verify_cert_error_string(verify));
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return Error("TLS handshake: " + (errno ? sysText(errno) : std::string("connection closed")));
    return Error("TLS handshake: " + sslErrorText());
  }
}

bool ConnWriter::peerGone() const {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
  if ((p.revents & POLLIN) && ssl_ == nullptr) {
    // The peer talks back; nobody listens, so its bytes are dropped.
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0) return stream_;
      return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
  }
  return false;
}

bool ConnWriter::keepsLinesApart() const {
  const auto kind = netKind(opt_.net);
  return kind && kind->type != SOCK_STREAM;
}

std::optional<Error> ConnWriter::send(std::string_view line) {
  sendErrno_ = 0;
  const std::string what = "write " + opt_.net + " " + opt_.addr + ": ";
  if (ssl_) {
    if (line.empty()) return std::nullopt;
    ERR_clear_error();
    const int r = SSL_write(ssl_, line.data(), static_cast<int>(line.size()));
    if (r > 0) return std::nullopt;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_WANT_WRITE)
      return Error(what + sysText(errno ? (errno == EAGAIN ? ETIMEDOUT : errno) : EPIPE));
    return Error(what + sslErrorText());
  }
  while (true) {
    const ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      sendErrno_ = errno;
      return Error(what + sysText(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno));
    }
    if (static_cast<size_t>(n) == line.size()) return std::nullopt;
    if (!stream_) return Error(what + "short write");
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<Error> ConnWriter::deliver(std::string_view line, bool& lineFault) {
  lineFault = false;
  if (fd_ >= 0 && peerGone()) disconnect();
  if (fd_ < 0) {
    if (auto err = connect()) return err;
  }
  auto err = send(line);
  if (err && !stream_ && sendErrno_ == EMSGSIZE) {
    // The line, not the peer, is at fault: drop it and keep the peer.
    lineFault = true;
    ++oversized_;
    if (opt_.reconnectOnMsg) disconnect();
    return Error(peerText(opt_) + ": a line of " + std::to_string(line.size()) +
                 " bytes is over the datagram limit; dropped (" + std::to_string(oversized_) + " so far)");
  }
  if (err || opt_.reconnectOnMsg) disconnect();
  return err;
}

std::optional<Error> ConnWriter::tryHeld(std::optional<std::string_view> line) {
  std::deque<std::string>& held = line ? outage_.tryWith(*line) : outage_.held();
  std::optional<Error> fault;
  while (!held.empty()) {
    bool lineFault = false;
    auto err = deliver(held.front(), lineFault);
    if (err && !lineFault) {
      const bool wasOut = outage_.active();
      auto report = outage_.failed(*err, Clock::now());
      if (!wasOut) outage_.sent();  // a new outage: its first line is the lost one
      return report ? report : fault;
    }
    if (err && !fault) fault = std::move(err);
    outage_.sent();
    if (!lineFault) {
      if (auto back = outage_.recovered(peerText(opt_))) reportInternalError(*back);
    }
  }
  return fault;
}

std::optional<Error> ConnWriter::write(std::string_view line) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  if (outage_.holding(line, now)) return std::nullopt;
  if (outage_.active()) return tryHeld(line);
  bool lineFault = false;
  auto err = deliver(line, lineFault);
  if (err && !lineFault) return outage_.failed(*err, now);
  return err;
}

std::optional<Error> ConnWriter::close() {
  std::lock_guard lock(mu_);
  // Held lines get one last try (the peer may be back), when it fits before
  // the stop deadline.
  const auto tryTakes = opt_.connectTimeout + opt_.writeTimeout;
  if (outage_.active() && !outage_.held().empty() && waitEnd(tryTakes) >= Clock::now() + tryTakes) {
    if (auto err = tryHeld(std::nullopt)) reportInternalError(err->text);
  }
  disconnect();
  // Told here, not returned: a close error would stop the closing of the other writers.
  if (auto out = outage_.stillOut(peerText(opt_))) reportInternalError(*out);
  return std::nullopt;
}

}  // namespace logging
