#include "webserver/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "webserver/socket_address.h"

namespace webserver {

namespace {

constexpr int kBacklog = 65535;  // the kernel caps it at net.core.somaxconn

struct HostPort {
  std::string_view host;
  std::string_view port;
};

std::optional<HostPort> splitHostPort(std::string_view address) {
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return std::nullopt;
    }
    hp.host = address.substr(1, close - 1);
    hp.port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    hp.host = address.substr(0, colon);
    hp.port = address.substr(colon + 1);
  }
  if (hp.port.find(':') != std::string_view::npos) return std::nullopt;
  return hp;
}

int openBound(const sockaddr* address, socklen_t length, bool dualStack) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  const int off = 0;
  if ((dualStack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || ::bind(fd, address, length) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Whether a failure of the IPv6 wildcard socket means the host has no usable
// IPv6 (as opposed to, say, a port in use).
bool ipv6Unsupported(int err) {
  return err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == EADDRNOTAVAIL || err == ENOPROTOOPT ||
         err == EINVAL;
}

// "Address already in use" -> "address already in use".
std::string reasonText(int err) {
  const char* text = ::strerrordesc_np(err);
  std::string reason = text ? text : "error " + std::to_string(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

}  // namespace

std::optional<std::uint16_t> resolvePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool digits = true;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (digits) return static_cast<std::uint16_t>(value);

  const std::string name(text);
  servent entry{};
  servent* found = nullptr;
  char buffer[4096];
  if (::getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found) {
    return std::nullopt;
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

std::expected<Listener, std::string> openListener(std::string_view address) {
  const auto hp = splitHostPort(address);
  if (!hp) return std::unexpected("bad address");
  const auto port = resolvePort(hp->port);
  if (!port) return std::unexpected("unknown port");
  bool knownHost = true;

  int fd = -1;
  if (hp->host.empty() || hp->host == "0.0.0.0" || hp->host == "::") {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    v6.sin6_port = htons(*port);
    fd = openBound(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, true);
    if (fd < 0 && ipv6Unsupported(errno)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_ANY);
      v4.sin_port = htons(*port);
      fd = openBound(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, false);
    }
  } else {
    const std::string host(hp->host);
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(*port);
      fd = openBound(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, false);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(*port);
      fd = openBound(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, false);
    } else {
      knownHost = false;
    }
  }
  if (!knownHost) return std::unexpected("bad address");
  if (fd < 0) return std::unexpected(reasonText(errno));

  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(reasonText(err));
  }
  Listener l;
  l.fd = fd;
  l.localAddress = formatSocketAddress(reinterpret_cast<const sockaddr*>(&local), length);
  l.port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port)
                                       : ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  return l;
}

}  // namespace webserver
