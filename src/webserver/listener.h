// openListener: opens the listening TCP socket for an address "host:port".
//
// The port is a decimal number 0..65535 ("0" lets the system choose a free
// port) or, failing that, a service name of the system's table for "tcp".
// Anything else fails, a port text holding a colon included. The host is
// empty, "0.0.0.0", "::" or "[::]" for all addresses, or a literal IPv4 or
// bracketed IPv6 address; host names are not looked up.
//
// For all addresses the socket is an IPv6 socket on the IPv6 wildcard with
// IPV6_V6ONLY off, so IPv4 and IPv6 clients reach it, where the host supports
// that; otherwise an IPv4 socket on 0.0.0.0. The socket is close-on-exec,
// has SO_REUSEADDR and listens with the system's largest backlog.
//
// Nothing is printed or logged; a socket that cannot be opened, bound or put
// to listening gives the reason instead, in lower case as an operator reads
// it: "address already in use", "unknown port", "bad address".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace webserver {

struct Listener {
  int fd = -1;
  std::string localAddress;  // as formatSocketAddress gives it, e.g. "[::]:8080"
  std::uint16_t port = 0;
};

// The port of a port text, or nothing.
std::optional<std::uint16_t> resolvePort(std::string_view text);

std::expected<Listener, std::string> openListener(std::string_view address);

}  // namespace webserver
