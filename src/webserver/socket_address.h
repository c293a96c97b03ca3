// formatSocketAddress: a socket address as "ip:port", or "[ip6]:port" for
// IPv6. An IPv4-mapped IPv6 address (an IPv4 client of a dual-stack socket)
// is written as its IPv4 address.
#pragma once

#include <sys/socket.h>

#include <string>

namespace webserver {

std::string formatSocketAddress(const sockaddr* address, socklen_t length);

}  // namespace webserver
